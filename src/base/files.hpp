// Whole-file reading, the one place that loops over read(2).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace files {

// The file's bytes as they are; the error is the file system's own.
std::expected<std::string, std::error_code> read(const std::string& path);

// Writes every byte to the descriptor (interrupted writes retried); false on an error.
bool write_all(int fd, std::string_view bytes);

// `b` inside folder `a`, as path joining does: an absolute `b` stands alone.
std::string join(std::string_view a, std::string_view b);

}  // namespace files
