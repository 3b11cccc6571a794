/*
 * Reads and rewrites the registry file. Both paths go through parse_failure, which turns the JSON
 * library's parse exception into its message text. save_registry first checks that an existing
 * file still reads and parses, so a present but damaged file is left in place.
 */
#include "repos/write_repo.hpp"

#include "ledger/ledger_write.hpp"
#include "ledger/store.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>

namespace write_repo {

namespace {

std::string registry_path(const std::string& state_dir) { return state_dir + "/repos.json"; }

// The JSON reader's own message for a text that does not parse; nothing when it parses.
std::optional<std::string> parse_failure(const std::string& text, json::Value* out) {
  try {
    json::Value v = json::Value::parse(text);
    if (out) *out = std::move(v);
    return std::nullopt;
  } catch (const json::Value::exception& e) {
    return std::string(e.what());
  }
}

}  // namespace

std::expected<std::vector<json::Value>, std::string> registry(const std::string& state_dir) {
  const std::string path = registry_path(state_dir);
  struct stat st {};
  // A file that stat cannot see, and one that exists but cannot be read, both give an empty
  // registry rather than an error.
  if (::stat(path.c_str(), &st) != 0) return std::vector<json::Value>{};
  auto text = store::read_text(path);
  if (!text) return std::vector<json::Value>{};
  json::Value top;
  if (auto bad = parse_failure(*text, &top)) return std::unexpected(*bad);
  std::vector<json::Value> out;
  // A top level that is not an object, or that has no "repos" array, also reads as empty.
  if (top.is_object())
    if (auto it = top.find("repos"); it != top.end() && it->is_array())
      for (const auto& e : *it) out.push_back(e);
  return out;
}

std::expected<void, std::string> save_registry(const std::string& state_dir, const std::vector<json::Value>& entries) {
  const std::string path = registry_path(state_dir);
  struct stat st {};
  // With no file present there is nothing to keep, so the new registry is written straight away.
  if (::stat(path.c_str(), &st) == 0) {
    auto text = store::read_text(path);
    if (!text)
      return std::unexpected(fmt::format("{}; the registry was not replaced, so its rows are kept",
                                         ledger_write::io_error(text.error(), "open", path)));
    if (auto bad = parse_failure(*text, nullptr))
      return std::unexpected(fmt::format("{} is not valid JSON ({}); the registry was not replaced, so its rows "
                                         "are kept",
                                         path, *bad));
  }
  json::Value top = json::Value::object();
  top["repos"] = json::Value::array();
  for (const auto& e : entries) top["repos"].push_back(e);
  // The written text always holds only the "repos" key, whatever other top-level keys the old file
  // had.
  return ledger_write::write_atomic(path, ledger_write::pretty(top, 2) + "\n");
}

}  // namespace write_repo
