// Agent transcripts: where the JSON-lines files lie, reading and splitting byte ranges of
// them, the shared text and value helpers, turn starts, tool call titles and the turns of
// a transcript as the session viewer shows them.
#pragma once

#include "base/json.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace transcripts {

// ---- files and lines ----

// One parsed transcript line: the file offset of its first byte and its JSON value.
struct Line {
  std::uint64_t off = 0;
  json::Value value;
};

struct Parsed {
  std::vector<Line> lines;
  std::uint64_t end = 0;  // file offset just after the last "\n"; readers continue there
};

// The folder name of a working directory: every character other than an ASCII letter or
// digit becomes "-" (a character above U+FFFF becomes "--", one per UTF-16 unit).
std::string project_folder(std::string_view dir);

// Claude Code's transcript of a session: <account folder>/projects/<folder>/<sid>.jsonl.
std::string claude_transcript(std::string_view cwd, std::string_view sid);
// The second agent's transcript: <state dir>/chat-vono/<folder>/<sid>.jsonl.
std::string vono_transcript(std::string_view state_dir, std::string_view cwd, std::string_view sid);
// The folder of a session's sub-agent transcripts (the path without ".jsonl", then "subagents").
std::string subagents_dir(std::string_view transcript);

// The bytes [from, to) of a file; empty when it cannot be opened, what was read on an error.
std::string read_range(const std::string& path, std::uint64_t from, std::uint64_t to);

// Splits bytes that start at file offset `base` into parsed lines. Only lines ended by
// "\n" are taken (a half-written last line waits); empty and unparsable lines are skipped.
Parsed parse_lines(std::string_view bytes, std::uint64_t base);

// Replaces "\u" escapes of lone surrogates by "\ufffd" so that the line can parse.
std::string fix_lone_surrogates(std::string_view text);

struct Head {
  std::string cwd;
  std::string session;
};
// The first working directory of a transcript and the session id on that line.
std::optional<Head> head(const std::string& path);

// {"model", "tokens"} of the newest main-thread assistant line with usage, or null.
// Cached per path and file size.
json::Value context_of(const std::string& path);

// ---- text and value helpers ----

// The text of a message's content (nullptr: absent).
std::string text_of(const json::Value* content);
// Removes the pasted-content markers, keeping what lies between them.
std::string unpaste(std::string_view text);
// Removes a leading "[tev · label] ..." line and the empty line after it.
std::string drop_tev_line(std::string_view text);
// Cuts the attachment notice that the core appends to prompts.
std::string drop_attach(std::string_view text);
// The longest prefix of at most n UTF-16 code units, never splitting a character.
std::string js_slice(std::string_view text, std::size_t n);
// ECMAScript String() as the panel expects it, except that null gives the empty text and
// numbers are written as the JSON writer writes them.
std::string js_string(const json::Value& v);
// ECMAScript truthiness (nullptr: absent, false).
bool truthy(const json::Value* v);
inline bool truthy(const json::Value& v) { return truthy(&v); }

// A member of an object; nullptr when `v` is no object or has no such member.
const json::Value* member(const json::Value& v, std::string_view key);
const json::Value* member(const json::Value* v, std::string_view key);

// ---- turn starts ----

enum class TurnKind { Human, Notification, Compact };

struct TurnStart {
  TurnKind kind;
  std::string text;
};

// Whether a parsed line opens a turn, of which kind and with which text.
std::optional<TurnStart> turn_start(const json::Value& line);
// The text shown for a task notification.
std::string notification(std::string_view text);
// {"toolUseId", "status"} named in a notification text.
std::optional<json::Value> task_of(std::string_view text);

// ---- tool call titles ----

struct ToolTitle {
  std::string title;
  std::optional<json::Value> file;
};

// The one-line title of a tool call and, for file tools, the file value of its input.
ToolTitle tool_title(std::string_view name, const json::Value* input, std::optional<std::string_view> cwd);
// `path` relative to `cwd`, by components.
std::string relative(std::string_view cwd, std::string_view path);

// ---- turns ----

struct Turn {
  std::uint64_t idx = 0;
  json::Value ts;
  std::string by;  // "human", "system" or "compact"
  std::vector<json::Value> items;
  std::optional<json::Value> duration_ms;

  // {"idx", "ts", "by", "items"[, "durationMs"]}
  json::Value to_json() const;
};

// Folds parsed lines into turns; `base` is the number of the first turn they open.
std::vector<Turn> build_turns(std::span<const Line> lines, std::uint64_t base);
json::Value turns_json(const std::vector<Turn>& turns);

struct Counts {
  std::int64_t added = 0;
  std::int64_t removed = 0;
};
// Lines added and removed by an edit result ("toolUseResult"); nullptr: absent.
std::optional<Counts> patch_count(const json::Value* result);

}  // namespace transcripts
