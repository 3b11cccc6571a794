// The ledger store: finds a repository's ledger from its id and reads its documents with
// the one grammar every subsystem shares (front matter, flat YAML, sections).
#pragma once

#include "base/json.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

namespace store {

// Ordered (key, value) texts of a front-matter block or flat-YAML file; keys are unique.
class Meta {
 public:
  std::optional<std::string_view> get(std::string_view key) const&;
  // On a temporary (`store.config().get(…)`) the value is copied: a view would point into
  // text freed at the end of the expression.
  std::optional<std::string> get(std::string_view key) &&;
  std::string str(std::string_view key) const;
  // Replaces the value in place, or appends the pair.
  void set(std::string_view key, std::string value);
  // Removes the pair and returns its value.
  std::optional<std::string> take(std::string_view key);
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }
  bool empty() const { return pairs_.empty(); }
  bool operator==(const Meta&) const = default;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// One "## " section of a Markdown body; title and body trimmed.
struct Section {
  std::string title;
  std::string body;
};

// The whole file; invalid UTF-8 becomes U+FFFD. The error is the file system's own.
std::expected<std::string, std::error_code> read_text(const std::string& path);

// Front matter and the body after it; no front matter gives an empty Meta and the whole text.
std::pair<Meta, std::string> parse_doc(std::string_view text);
// Every "key: value" line of a settings text.
Meta flat_yaml(std::string_view text);
// Front-matter keys that open a block of indented sub-keys, in order.
std::vector<std::pair<std::string, Meta>> nested_maps(std::string_view text);
// An inline map "{a: 1, b: "x, y"}"; empty when the text is not one.
Meta flow_map(std::string_view text);
std::vector<Section> split_sections(std::string_view body);
// Body of the first section with exactly that title, or empty.
std::string section(const std::vector<Section>& sections, std::string_view title);
// The first paragraph of a Markdown body as one line.
std::string first_para(std::string_view body);

// A number as the core writes it: integer when integral and below 9.007e15 in magnitude,
// else a float; NaN and the infinities give null.
json::Value js_number(double x);
// The value of a trimmed decimal text ("+1.5e3", ".5", "1.", "inf", "nan"); nothing when
// the text is not such a number. Overflow reads as infinite.
std::optional<double> decimal_number(std::string_view text);
bool finite_number(std::string_view text);

// One row of the repository registry ("repos.json").
struct RepoEntry {
  std::string id;
  std::string path;
  std::vector<std::string> session_dirs;
};

// One item folder of a ledger sub-folder (a proposal, a pin).
struct FolderItem {
  std::string id;
  Meta meta;
  std::string body;
  std::string summary;
  std::string path;
  std::string page;
};

// One repository's ledger. Read afresh on every call; nothing is cached.
struct Store {
  std::string root;
  std::string dir;                 // root + "/.tev"
  std::optional<std::string> ids;  // state_dir + "/ids/" + id, when found through the registry

  // A store for a repository root (`new` in the design).
  static Store make(std::string root, std::optional<std::string> ids = std::nullopt);

  // The path relative to `root` (whole components), else the whole path; lossy UTF-8.
  std::string rel(std::string_view path) const;
  // ".tev/config.yaml" with the older setting names upgraded; empty when unreadable.
  Meta config() const;
  // (file name, path) of every task file, in byte order of the name.
  std::vector<std::pair<std::string, std::string>> task_files() const;
  // The summary of every readable task file, in task_files order.
  std::vector<json::Value> task_summaries() const;
  // The item folders of `sub`, sorted by id with digit runs as numbers.
  std::vector<FolderItem> folder_items(std::string_view sub) const;
  // The Markdown files of `sub`, walking `depth` levels of sub-folders, in listing order.
  std::vector<std::string> mds(std::string_view sub, int depth) const;
  // The folder of the item `id` inside `sub` (named by the id, or the id and "-").
  std::optional<std::string> dir_of(std::string_view sub, std::string_view id) const;
};

// The settings with the older key names and values replaced by the current ones.
Meta upgrade_repo_config(Meta meta);

// The registry rows in file order; empty on every failure.
std::vector<RepoEntry> repo_entries(const std::string& state_dir);

// The registered repository with that id whose ".tev/config.yaml" carries the same id.
std::optional<std::pair<RepoEntry, Store>> repo_store(const std::string& state_dir, std::string_view rid);

// Every registered repository that repo_store finds, in registry order.
std::vector<std::pair<RepoEntry, Store>> registered_stores(const std::string& state_dir);
// The same with the display name: the "name" setting when not empty, else the id.
std::vector<std::tuple<RepoEntry, std::string, Store>> named_stores(const std::string& state_dir);

// The compact JSON summary of one task file.
json::Value task_summary(std::string_view text, std::string_view file_name, std::string_view rel_path);
// "can:T-004" → "needs:T-004"; anything else unchanged.
std::string upgrade_task_link(std::string_view link);

}  // namespace store
