#include "ledger/store.hpp"

namespace store {

std::optional<std::string_view> Meta::get(std::string_view key) const {
  for (const auto& [k, v] : pairs_)
    if (k == key) return std::string_view(v);
  return std::nullopt;
}

std::string Meta::str(std::string_view key) const { return std::string(get(key).value_or("")); }

void Meta::set(std::string_view key, std::string value) {
  for (auto& [k, v] : pairs_)
    if (k == key) {
      v = std::move(value);
      return;
    }
  pairs_.emplace_back(std::string(key), std::move(value));
}

std::vector<RepoEntry> repo_entries(const std::string&) { return {}; }

std::optional<std::pair<RepoEntry, Store>> repo_store(const std::string&, std::string_view) { return std::nullopt; }

}  // namespace store
