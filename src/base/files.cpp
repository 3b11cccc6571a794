/*
 * Wraps POSIX file calls. read loads a whole file through a 64 KiB buffer, retries interrupted
 * reads, and stops early once a regular file's reported size has been read. write_all loops until
 * every byte has gone out. join builds paths as text and never touches the file system.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace files {

std::expected<std::string, std::error_code> read(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  std::string out;
  struct stat st {};
  // For a regular file the size says when the content is complete, which saves the last
  // empty read on every small ledger file.
  std::size_t expected = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    expected = static_cast<std::size_t>(st.st_size);
    out.reserve(expected);
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // EINTR means no data was transferred, so the read is simply repeated.
      if (errno == EINTR) continue;
      std::error_code ec(errno, std::system_category());
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (expected && out.size() == expected) break;
  }
  ::close(fd);
  return out;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write would otherwise loop forever, so it counts as failure like a real error.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string join(std::string_view a, std::string_view b) {
  // For example join("a", "/b") gives "/b", and both join("a/", "b") and join("a", "b") give
  // "a/b".
  if (!b.empty() && b.front() == '/') return std::string(b);
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

}  // namespace files
