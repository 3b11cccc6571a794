// The stream-JSON output reducer of Claude Code sessions: folds each output line into a
// small per-session state and gives the change it asks of the live session record.
//
// Built so far: the turn-state lines (status "requesting", result with its turn summary) and
// streamed reply text. Tool lines, permission requests, control replies, rate limits and the
// activity record are not folded yet: `feed` gives no update for them.
#pragma once

#include "base/json.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
};

class Reducer {
 public:
  std::string text;  // the text block being streamed
  std::optional<Perm> perm;
  std::map<std::string, json::Value> replies;  // control replies by request id
  bool in_text = false;
  bool dirty = false;   // the activity record changed since it was published
  bool urgent = false;  // publish the activity without waiting

  // One parsed output line at `now_ms`; never fails.
  std::optional<Update> feed(const json::Value& line, std::int64_t now_ms);
};

// An optional JSON value as text: absent or null "", a string itself, else its text by
// transcripts::js_string.
std::string s_of(const json::Value* value);

// The summary of a result line: {"subtype","usd","ctxMax","model"}.
json::Value turn_summary(const json::Value& line);

// Where a re-attached session's output is read again: the start of the last finished turn
// when the output ends with a result, else the start of the turn in progress.
std::uint64_t last_turn_offset(std::string_view bytes);

}  // namespace reducer
