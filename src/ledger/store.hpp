// The ledger store: finds a repository's ledger from its id and reads its documents.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace store {

// Ordered (key, value) texts of a front-matter block or flat-YAML file; keys are unique.
class Meta {
 public:
  std::optional<std::string_view> get(std::string_view key) const;
  std::string str(std::string_view key) const;
  // Replaces the value in place, or appends the pair.
  void set(std::string_view key, std::string value);
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }
  bool empty() const { return pairs_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// One row of the repository registry ("repos.json").
struct RepoEntry {
  std::string id;
  std::string path;
  std::vector<std::string> session_dirs;
};

// One repository's ledger.
struct Store {
  std::string root;
  std::string dir;                 // root + "/.tev"
  std::optional<std::string> ids;  // state_dir + "/ids/" + id, when found through the registry
};

// The registry rows in file order; empty on every failure.
std::vector<RepoEntry> repo_entries(const std::string& state_dir);

// The registered repository with that id whose ".tev/config.yaml" carries the same id.
std::optional<std::pair<RepoEntry, Store>> repo_store(const std::string& state_dir, std::string_view rid);

}  // namespace store
