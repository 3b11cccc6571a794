// The one writer of ledger documents and state files: text edits that the store's grammar
// reads back, atomic replacement, create-new files, the fixed file-error texts, the pretty
// JSON writer, dates, ECMAScript string rules, slugs, and the shared task-file edits.
#pragma once

#include "base/json.hpp"
#include "ledger/store.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace ledger_write {

// Front-matter text (without delimiters) and the position right after the closing "---".
std::optional<std::pair<std::string_view, std::size_t>> front_matter(std::string_view text);

// Sets each front-matter field in place, or appends it as the last front-matter line.
std::expected<std::string, std::string> set_fields(std::string_view text,
                                                   const std::vector<std::pair<std::string, std::string>>& fields);
// Drops every front-matter line of the key; a text without front matter is returned as is.
std::string remove_field(std::string_view text, std::string_view key);
// Adds the line as the last line of the "## {title}" section, creating it at the end.
std::string append_to_section(std::string_view text, std::string_view title, std::string_view line);
// Replaces the value of one settings line, keeping its trailing comment; appends when absent.
std::expected<std::string, std::string> set_yaml_line(std::string_view text, std::string_view key,
                                                      std::string_view value);

// store::read_text with the error as an io_error text ("open").
std::expected<std::string, std::string> read(const std::string& path);
// Writes "{path}.tmp-{pid}" and renames it over the path. Writers of one path in this
// process are serialised, so they never share the temporary file.
std::expected<void, std::string> write_atomic(const std::string& path, std::string_view bytes);
// Creates the file only when nothing exists at the path.
std::expected<void, std::string> write_new(const std::string& path, std::string_view bytes);
// Creates the folder and its missing parents; an existing folder is success.
std::expected<void, std::string> mkdir_all(const std::string& path);
// "{error}, {op} '{path}'" with the POSIX names of ENOENT, EACCES/EPERM and EEXIST.
std::string io_error(const std::error_code& error, std::string_view op, std::string_view path);
std::string io_error(int error, std::string_view op, std::string_view path);

// The JSON text of every JSON file the core writes (no trailing line break).
std::string pretty(const json::Value& value, int width);

// The local date, "2026-03-07"; empty when local time cannot be computed.
std::string today();
// The current time as ISO-8601 UTC with milliseconds.
std::string now_iso();

// Length in UTF-16 code units.
std::size_t js_len(std::string_view text);
// The longest prefix of at most n UTF-16 code units; a straddling character is dropped whole.
std::string_view js_slice(std::string_view text, std::size_t n);
// ECMAScript whitespace (U+FEFF included, U+0085 not).
bool js_space(char32_t c);
// Trimmed, with every run of white space replaced by one space.
std::string collapse_spaces(std::string_view text);
// Lower-case ASCII letters and digits, accents removed, one "-" per run of anything else.
std::string slug_chars(std::string_view text);
// String() of the member; empty when missing or null.
std::string field(const json::Value& object, std::string_view key);

// ---- Task files ----

// What a new task is made from (an owner's reply or note).
struct Message {
  std::vector<std::string> links;
  std::string_view title;
  std::string_view goal;
  std::string_view body;
  std::string_view by;
  std::string_view context;
  std::string_view decided;
  std::string_view decision;
  std::string_view note;
  bool compare = false;
};

// ".tev/tasks/{id}.md" of an existing task, else "no task {id}".
std::expected<std::string, std::string> task_path(const store::Store& store, std::string_view id);
// Sets "status" and appends the dated Progress line; nothing happens when it is unchanged.
std::expected<void, std::string> set_task_status(const store::Store& store, std::string_view id,
                                                 std::string_view status, std::string_view by,
                                                 std::string_view reason);
// Reserves a task id and creates the new ready task; returns the id.
std::expected<std::string, std::string> task_from_message(const store::Store& store, const Message& message);

}  // namespace ledger_write
