// The stream-JSON output reducer of Claude Code sessions: folds each output line into a
// small per-session state (the reply text being streamed, the pending permission request,
// the answers to control requests, the activity record) and gives the change it asks of the
// live session record. Also the one-line texts the engine shows for tool calls and
// permission requests, and the re-attach offset.
#pragma once

#include "base/json.hpp"
#include "engine/live.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace reducer {

// One pending permission request.
struct Perm {
  std::string id;
  std::string tool;   // one-line label of the call
  std::string input;  // preview of the input
  json::Value input_value = json::Value::object();
  std::optional<json::Value> questions;
  std::int64_t since = 0;
};

// A three-way change of one live key: leave it, clear it, or set it to a value.
template <class T>
struct Change {
  enum class Op { keep, clear, set };
  Op op = Op::keep;
  T value{};

  static Change cleared() { return Change{Op::clear, T{}}; }
  static Change to(T v) { return Change{Op::set, std::move(v)}; }
  bool keeps() const { return op == Op::keep; }
  bool clears() const { return op == Op::clear; }
  bool sets() const { return op == Op::set; }
};

// Streamed reply text so far and whether its block has ended.
struct Text {
  std::string text;
  bool final = false;
};

// The change one output line asks of a live record; an absent member changes nothing.
struct Update {
  std::optional<std::string> tool;
  Change<Perm> permission;
  std::optional<Text> text;
  std::optional<json::Value> rate_limit;
  std::optional<json::Value> result;  // the turn summary
  std::optional<std::pair<std::string, std::string>> init;  // model and mode a vono host reports
  Change<json::Value> active;
  std::optional<std::string> unhandled;
  std::optional<std::string> state;

  // Nothing but streaming text whose block goes on: the runner may hold it back.
  bool only_streaming_text() const;
};

// One background command of the session.
struct Task {
  std::string id;
  std::string tool_use_id;
  std::string desc;
  std::string status;  // "running", "done", "stopped" or "error"
  std::int64_t at = 0;
};

// What the session is doing right now.
struct Active {
  json::Value since = 0;  // when the current kind began (epoch ms)
  std::vector<Task> tasks;
  // "tool", "label", "lines", "toolUseId", "taskId", "tokens", "sum" in the order first set;
  // a removed key is undefined.
  live::Obj fields;
  std::optional<std::string> kind;  // absent while idle
  std::int64_t turn_start = 0;
};

// label_of over a text that only grows, without scanning it again from the start: the same
// result as label_of(text) at every step.
class LabelScan {
 public:
  void reset() {
    keys_ = {};
    size_ = 0;
  }
  // `text` is the text of the previous call with more appended (or any text after reset).
  std::string label(std::string_view text);

 private:
  struct Key {
    std::size_t resume = 0;  // no match starts before this
    bool found = false;
    std::size_t start = 0;  // the capture: [start, end)
    std::size_t end = 0;
    bool closed = false;  // the capture can grow no more
    // Checked part of the capture as a JSON string body.
    std::size_t checked = 0;
    bool bad = false;   // it can never decode
    bool high = false;  // ends in a high surrogate escape
  };
  std::array<Key, 9> keys_{};
  std::size_t size_ = 0;  // of the last text
};

class Reducer {
 public:
  std::string text;  // the text block being streamed
  std::optional<Perm> perm;
  std::map<std::string, json::Value> replies;  // control replies by request id
  Active active;
  std::string sum_text;  // thinking text of the current block
  std::string json;      // partial input JSON of the tool call being composed
  std::map<std::string, std::string> task_tools;  // background task id -> tool-use id
  bool in_text = false;
  bool dirty = false;   // the activity record changed since it was published
  bool urgent = false;  // the activity kind changed: publish without waiting

  // One parsed output line at `now_ms`; never fails.
  std::optional<Update> feed(const json::Value& line, std::int64_t now_ms);
  // The activity half of `feed`.
  void track(const json::Value& line, std::int64_t now_ms);
  void set_kind(std::optional<std::string_view> kind, std::int64_t now_ms);
  void clear_sum();

 private:
  void thinking_delta(const std::string& piece);
  void input_delta(const std::string& piece);

  // The summary of sum_text once it can change no more (its first 400 units are there).
  std::optional<std::string> sum_final_;
  LabelScan scan_;
  std::size_t lines_ = 0;  // escaped line breaks in `json`
};

// An optional JSON value as text: absent or null "", a string itself, else its text by
// transcripts::js_string.
std::string s_of(const json::Value* value);
// A one-line preview: a string as it is, absent or null "{}", else compact JSON; longer than
// `max` UTF-16 units gives the first `max` and "…". (`short` is a C++ keyword.)
std::string short_text(const json::Value* value, std::size_t max);
// The label "{name} · {preview}" of a tool call from its description, command, file path or
// pattern; the name alone without one.
std::string tool_line(std::string_view name, const json::Value* input);
// The last tool_use block of a line's message.content.
const json::Value* last_tool_use(const json::Value& line);
// The questions of an AskUserQuestion call, or nothing when any part is malformed.
std::optional<json::Value> questions_of(const json::Value* tool_name, const json::Value* input);
// The answers object for those questions, or nothing unless every one has a non-blank answer.
std::optional<json::Value> answer_of(const json::Value& questions, const json::Value& answers);
// The label of a tool call from its input: the first non-blank description, file, command,
// pattern, url, query, skill or prompt; its first line, at most 120 UTF-16 units.
std::string label_of_input(const json::Value* input);
// The same from the raw, possibly cut, JSON text of the input.
std::string label_of(std::string_view partial_json);

// The summary of a result line: {"subtype","usd","ctxMax","model"}.
json::Value turn_summary(const json::Value& line);
// The "active" view of an activity record; nothing when idle without background tasks.
std::optional<json::Value> active_view(const Active& active);

// Where a re-attached session's output is read again: the start of the last finished turn
// when the output ends with a result, else the start of the turn in progress.
std::uint64_t last_turn_offset(std::string_view bytes);

}  // namespace reducer
