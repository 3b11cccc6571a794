/*
 * Turns the agent's stream-json lines, fed one at a time in order, into record updates and a live
 * activity view. `Reducer::feed` first passes each line to `track`, which keeps `active` current:
 * its kind and start time, the turn start, background tasks and extra fields such as tool, label,
 * lines, tokens and sum. `track` also sets `dirty` and `urgent`. `feed` then maps the same line to
 * an optional `Update` carrying state, tool line, permission change, streamed text, turn summary,
 * rate limit or an unhandled request. The pending permission (`perm`) and the streamed text
 * (`text`, `in_text`) persist between calls. Tool labels come from complete inputs, from partial
 * JSON by regex, or incrementally through `LabelScan`; `last_turn_offset` picks a byte offset
 * within saved output.
 */
#include "engine/reducer.hpp"

#include "base/rx.hpp"
#include "base/utf8.hpp"
#include "ledger/ledger_write.hpp"
#include "ledger/store.hpp"
#include "transcripts/transcripts.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <memory>
#include <vector>

namespace reducer {

namespace {

using transcripts::member;

// True only for a JSON string equal to `want`; null and non-strings give false.
bool text_is(const json::Value* v, std::string_view want) {
  return v && v->is_string() && v->get_ref<const std::string&>() == want;
}

// A string that is not blank after the ECMAScript trim.
bool filled(const json::Value* v) {
  return v && v->is_string() && !utf8::js_trim(v->get_ref<const std::string&>()).empty();
}

// The text before the first line feed, or the whole text when there is none.
std::string_view first_line(std::string_view s) {
  auto nl = s.find('\n');
  return nl == std::string_view::npos ? s : s.substr(0, nl);
}

// The keys a tool call's label comes from, in order of preference.
constexpr std::array<std::string_view, 9> LABEL_KEYS = {"description", "file_path", "notebook_path", "command", "pattern",
                                                        "url",         "query",     "skill",         "prompt"};
// Cut, in units of `js_slice`, applied to tool labels and task descriptions.
constexpr std::size_t LABEL_UNITS = 120;
// Cut applied to the collapsed thinking summary.
constexpr std::size_t SUM_UNITS = 400;

const std::string RUNNING = "running";
const std::string AWAITING_PERMISSION = "awaiting_permission";
const std::string COMPOSING = "composing";
const std::string THINKING = "thinking";

}  // namespace

// True when the update carries nothing but unfinished text: permission and active must report
// `keeps()`, and every other member must be absent.
bool Update::only_streaming_text() const {
  return text && !text->final && !tool && permission.keeps() && !rate_limit && !result && !init && active.keeps() &&
         !unhandled && !state;
}

// ---- Text helpers ----

std::string s_of(const json::Value* value) {
  // A missing value or null gives "", a string is returned as it is, and any other value goes
  // through `js_string`.
  if (!value || value->is_null()) return {};
  if (value->is_string()) return value->get<std::string>();
  return transcripts::js_string(*value);
}

// Null becomes "{}", a string is used raw, and other values become compact JSON. The ellipsis is
// added only when something was cut; for example, a 130-unit command with max 120 gives its first
// 120 units followed by "…".
std::string short_text(const json::Value* value, std::size_t max) {
  std::string s;
  if (!value || value->is_null())
    s = "{}";
  else if (value->is_string())
    s = value->get<std::string>();
  else
    s = json::compact(*value);
  const std::string_view head = ledger_write::js_slice(s, max);
  if (head.size() == s.size()) return s;
  return fmt::format("{}…", head);
}

// Uses the first truthy value of four keys (a shorter list than LABEL_KEYS), so Bash with command
// "ls -la" gives "Bash · ls -la"; a non-object input gives the name alone.
std::string tool_line(std::string_view name, const json::Value* input) {
  if (input && input->is_object())
    for (std::string_view key : {"description", "command", "file_path", "pattern"})
      if (const json::Value* v = member(input, key); transcripts::truthy(v))
        return fmt::format("{} · {}", name, short_text(v, LABEL_UNITS));
  return std::string(name);
}

// Scans from the end, so the last tool_use block wins when a message holds several.
const json::Value* last_tool_use(const json::Value& line) {
  const json::Value* content = member(member(&line, "message"), "content");
  if (!content || !content->is_array()) return nullptr;
  for (auto it = content->rbegin(); it != content->rend(); ++it)
    if (text_is(member(&*it, "type"), "tool_use")) return &*it;
  return nullptr;
}

// Accepts only an AskUserQuestion call with a non-empty questions array. One blank question,
// non-array options or blank option label rejects the whole set. Only question, header,
// multiSelect when true and each option's label, description and preview are kept.
std::optional<json::Value> questions_of(const json::Value* tool_name, const json::Value* input) {
  if (!text_is(tool_name, "AskUserQuestion")) return std::nullopt;
  const json::Value* questions = member(input, "questions");
  if (!questions || !questions->is_array() || questions->empty()) return std::nullopt;
  json::Value out = json::Value::array();
  for (const auto& q : *questions) {
    const json::Value* text = member(&q, "question");
    if (!filled(text)) return std::nullopt;
    const json::Value* options = member(&q, "options");
    if (!options || !options->is_array()) return std::nullopt;
    json::Value opts = json::Value::array();
    for (const auto& o : *options) {
      const json::Value* label = member(&o, "label");
      if (!filled(label)) return std::nullopt;
      json::Value opt = json::Value::object();
      opt["label"] = *label;
      for (const char* key : {"description", "preview"})
        if (const json::Value* v = member(&o, key); filled(v)) opt[key] = *v;
      opts.push_back(std::move(opt));
    }
    json::Value item = json::Value::object();
    item["question"] = *text;
    if (const json::Value* header = member(&q, "header"); filled(header)) item["header"] = *header;
    if (const json::Value* multi = member(&q, "multiSelect"); multi && multi->is_boolean() && multi->get<bool>())
      item["multiSelect"] = true;
    item["options"] = std::move(opts);
    out.push_back(std::move(item));
  }
  return out;
}

// Every question must have a non-blank answer under its exact text, or the result is nullopt. Each
// answer is trimmed and cut to 4000 units; a question without string text is looked up under "".
std::optional<json::Value> answer_of(const json::Value& questions, const json::Value& answers) {
  if (!answers.is_object() || !questions.is_array()) return std::nullopt;
  json::Value out = json::Value::object();
  for (const auto& q : questions) {
    const json::Value* text = member(&q, "question");
    const std::string key = text && text->is_string() ? text->get<std::string>() : std::string();
    const json::Value* answer = member(&answers, key);
    if (!filled(answer)) return std::nullopt;
    out[key] = std::string(ledger_write::js_slice(utf8::js_trim(answer->get_ref<const std::string&>()), 4000));
  }
  return out;
}

// Takes the first key in LABEL_KEYS order that has a non-blank string, then uses its first line
// cut to LABEL_UNITS.
std::string label_of_input(const json::Value* input) {
  for (std::string_view key : LABEL_KEYS)
    if (const json::Value* v = member(input, key); filled(v))
      return std::string(ledger_write::js_slice(first_line(v->get_ref<const std::string&>()), LABEL_UNITS));
  return {};
}

namespace {

// The label from the raw string content captured for a key.
std::string label_from_capture(std::string_view capture) {
  std::string_view body = capture;
  // A capture cut mid-escape ends with a backslash; dropping it lets the quoted text parse, so `ls
  // \` is decoded as `ls `.
  if (body.ends_with('\\')) body.remove_suffix(1);
  std::string quoted;
  quoted.reserve(body.size() + 2);
  quoted.push_back('"');
  quoted.append(body);
  quoted.push_back('"');
  auto decoded = json::parse(quoted);
  // When the capture still does not parse, its raw text with escapes is shown instead.
  const std::string text = decoded && decoded->is_string() ? decoded->get<std::string>() : std::string(capture);
  return std::string(ledger_write::js_slice(first_line(text), LABEL_UNITS));
}

// Compiled once on first use, one pattern per key in LABEL_KEYS order. Each pattern matches the
// quoted key, white space from `rx::WS`, a colon, white space and an opening quote. It then
// captures non-quote, non-backslash characters or escape pairs up to the closing quote or the end
// of the text.
const std::vector<std::unique_ptr<rx::Regex>>& label_patterns() {
  static const auto patterns = [] {
    std::vector<std::unique_ptr<rx::Regex>> out;
    for (std::string_view key : LABEL_KEYS)
      out.push_back(std::make_unique<rx::Regex>(
          fmt::format(R"("{}"[{}]*:[{}]*"((?:[^"\\]|\\.)*))", key, rx::WS, rx::WS)));
    return out;
  }();
  return patterns;
}

}  // namespace

// Keys are tried in preference order, not text order, so a description anywhere beats an earlier
// command.
std::string label_of(std::string_view partial_json) {
  for (const auto& re : label_patterns())
    if (auto m = re->find(partial_json)) return label_from_capture(m->group(1));
  return {};
}

// ---- LabelScan ----

namespace {

// partial means the text ended before the prefix could be confirmed or ruled out.
enum class Prefix { no, partial, yes };

// Whether `"key"` white space `:` white space `"` starts at `q` (a double quote); `cap`
// becomes the position after it.
Prefix prefix_at(std::string_view text, std::size_t q, std::string_view key, std::size_t& cap) {
  const std::size_t n = text.size();
  std::size_t p = q + 1;
  // ASCII bytes are tested directly; other bytes are decoded with `utf8::next` so that multibyte
  // white space is skipped too.
  auto skip_space = [&] {
    while (p < n) {
      const auto b = static_cast<unsigned char>(text[p]);
      if (b < 0x80) {
        if (!utf8::is_white_space(b)) return;
        ++p;
        continue;
      }
      std::size_t j = p;
      if (!utf8::is_white_space(utf8::next(text, j))) return;
      p = j;
    }
  };
  for (char c : key) {
    // Running out mid-prefix gives partial, for example at text ending in `"comm` while looking
    // for the key command, so the caller retries from this quote.
    if (p == n) return Prefix::partial;
    if (text[p++] != c) return Prefix::no;
  }
  if (p == n) return Prefix::partial;
  if (text[p++] != '"') return Prefix::no;
  skip_space();
  if (p == n) return Prefix::partial;
  if (text[p++] != ':') return Prefix::no;
  skip_space();
  if (p == n) return Prefix::partial;
  if (text[p++] != '"') return Prefix::no;
  cap = p;
  return Prefix::yes;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at `at`; -1 when they are not.
long hex4(std::string_view s, std::size_t at) {
  // Callers make sure four bytes follow `at`.
  long v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const int d = hex_digit(s[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Decodes a JSON string body that is known to be valid, up to its first line feed and no
// further than needed for a cut at `units` UTF-16 units.
std::string decode_head(std::string_view body, std::size_t units) {
  // Counts UTF-16 units, two for code points above U+FFFF, and stops once more than `units` are
  // decoded so the final `js_slice` can cut exactly. A raw or escaped line feed also ends it.
  std::string out;
  std::size_t have = 0, i = 0;
  while (i < body.size() && have <= units) {
    char32_t cp;
    if (body[i] != '\\') {
      std::size_t j = i;
      cp = utf8::next(body, j);
      if (cp == '\n') break;
      out.append(body.substr(i, j - i));
      have += cp > 0xFFFF ? 2 : 1;
      i = j;
      continue;
    }
    const char x = body[i + 1];
    i += 2;
    switch (x) {
      case 'b': cp = 0x08; break;
      case 'f': cp = 0x0C; break;
      case 'n': cp = 0x0A; break;
      case 'r': cp = 0x0D; break;
      case 't': cp = 0x09; break;
      case 'u': {
        cp = static_cast<char32_t>(hex4(body, i));
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          const auto low = static_cast<char32_t>(hex4(body, i + 2));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        break;
      }
      // The remaining escapes `"`, `\` and `/` stand for themselves.
      default: cp = static_cast<unsigned char>(x);  // " \ /
    }
    if (cp == '\n') break;
    utf8::append(out, cp);
    have += cp > 0xFFFF ? 2 : 1;
  }
  return std::string(ledger_write::js_slice(out, units));
}

}  // namespace

// Gives the same kind of label as `label_of` for a text that grows between calls, each call
// passing the whole text so far. Per key it remembers where the quote search resumes, the
// capture's bounds and how far validity was checked, so bytes are not scanned again. The first key
// that has a capture returns at once; later keys are not looked at in that call.
std::string LabelScan::label(std::string_view text) {
  const std::size_t n = text.size();
  // A text that is not a continuation is read from its start.
  if (n < size_) reset();
  size_ = n;
  for (std::size_t i = 0; i < LABEL_KEYS.size(); ++i) {
    Key& k = keys_[i];
    if (!k.found) {
      // A match can only start at a double quote; one cut short by the end of the text is
      // looked at again once more has arrived.
      std::size_t q = k.resume;
      for (;;) {
        q = text.find('"', q);
        if (q == std::string_view::npos) {
          // No quote remains, so the next call searches only bytes added after `n`.
          k.resume = n;
          break;
        }
        std::size_t cap = 0;
        const Prefix p = prefix_at(text, q, LABEL_KEYS[i], cap);
        if (p == Prefix::yes) {
          k.found = true;
          k.start = k.end = k.checked = cap;
          break;
        }
        if (p == Prefix::partial) {
          // The prefix may still complete, so this quote is tried again next time.
          k.resume = q;
          break;
        }
        ++q;
      }
      if (!k.found) continue;
    }

    // The capture grows over characters other than a quote or backslash and over escape
    // pairs; a backslash before a line feed or a quote ends it for good.
    std::size_t e = k.end;
    while (!k.closed && e < n) {
      const char c = text[e];
      if (c == '"') {
        k.closed = true;
      } else if (c == '\\') {
        // A backslash as the last byte waits for the next piece before the escape is judged.
        if (e + 1 >= n) break;
        if (text[e + 1] == '\n')
          k.closed = true;
        else
          e += 2;
      } else {
        ++e;
      }
    }
    k.end = e;

    // Whether the capture decodes as a JSON string body; a fault never heals.
    std::size_t c = k.checked;
    while (!k.bad && c < e) {
      const auto b = static_cast<unsigned char>(text[c]);
      if (b != '\\') {
        // Control bytes, or an ordinary character right after a high surrogate, make the capture
        // invalid.
        if (b < 0x20 || k.high) k.bad = true;
        ++c;
        continue;
      }
      const char x = text[c + 1];
      if (x == 'u') {
        if (c + 6 > e) break;
        const long v = hex4(text, c + 2);
        if (v < 0) {
          k.bad = true;
        } else if (v >= 0xDC00 && v <= 0xDFFF) {
          if (!k.high) k.bad = true;
          k.high = false;
        } else if (k.high) {
          k.bad = true;
        } else if (v >= 0xD800 && v <= 0xDBFF) {
          k.high = true;
        }
        c += 6;
        continue;
      }
      // Any other escape must be one of the JSON short escapes and must not follow a high
      // surrogate.
      if (k.high || std::string_view("\"\\/bfnrt").find(x) == std::string_view::npos) k.bad = true;
      c += 2;
    }
    k.checked = c;

    const std::string_view capture = text.substr(k.start, e - k.start);
    // A last escaped backslash loses one backslash before decoding, which leaves a lone one.
    const bool decodes = !k.bad && !k.high && c == e && !capture.ends_with('\\');
    if (decodes) return decode_head(capture, LABEL_UNITS);
    // Otherwise the raw bytes are shown: the first line of the head, at most LABEL_UNITS units.
    const std::string_view head = ledger_write::js_slice(capture, LABEL_UNITS + 1);
    return std::string(ledger_write::js_slice(first_line(head), LABEL_UNITS));
  }
  return {};
}

// ---- Turn summary and activity view ----

json::Value turn_summary(const json::Value& line) {
  // The subtype is read through `s_of`; usd is null unless total_cost_usd is numeric. `ctxMax` is
  // kept only when it is a positive number.
  json::Value out = json::Value::object();
  out["subtype"] = s_of(member(&line, "subtype"));
  const json::Value* usd = member(&line, "total_cost_usd");
  out["usd"] = usd && usd->is_number() ? store::js_number(usd->get<double>()) : json::Value(nullptr);
  // The model usage entry with the most output tokens; the first one on a tie.
  const json::Value* usage = member(&line, "modelUsage");
  const json::Value::object_t::value_type* chosen = nullptr;
  double best = 0;
  if (usage && usage->is_object()) {
    for (const auto& entry : usage->get_ref<const json::Value::object_t&>()) {
      const json::Value* tokens = member(&entry.second, "outputTokens");
      const double n = tokens && tokens->is_number() ? tokens->get<double>() : 0;
      // The strict `>` keeps the earlier entry on a tie; entries without numeric outputTokens
      // count as 0, so the first entry wins when all are zero.
      if (!chosen || n > best) {
        chosen = &entry;
        best = n;
      }
    }
  }
  const json::Value* window = chosen ? member(&chosen->second, "contextWindow") : nullptr;
  out["ctxMax"] = window && window->is_number() && window->get<double>() > 0 ? *window : json::Value(nullptr);
  out["model"] = chosen ? chosen->first : std::string();
  return out;
}

// Nothing to show when there is no kind and no background task. Defined extra fields follow the
// fixed keys; undefined ones are left out.
std::optional<json::Value> active_view(const Active& active) {
  if (!active.kind && active.tasks.empty()) return std::nullopt;
  json::Value v = json::Value::object();
  v["kind"] = active.kind ? json::Value(*active.kind) : json::Value(nullptr);
  v["since"] = active.since;
  v["turnStart"] = active.turn_start;
  json::Value background = json::Value::array();
  for (const Task& t : active.tasks) {
    json::Value row = json::Value::object();
    row["id"] = t.id;
    row["toolUseId"] = t.tool_use_id;
    row["desc"] = t.desc;
    row["status"] = t.status;
    row["at"] = t.at;
    background.push_back(std::move(row));
  }
  v["background"] = std::move(background);
  for (const auto& [key, value] : active.fields.pairs)
    if (value) v[key] = *value;
  return v;
}

// ---- Activity tracking ----

namespace {

// Drops tasks that have finished (done, stopped or error), keeping only running ones.
void keep_running(std::vector<Task>& tasks) {
  std::erase_if(tasks, [](const Task& t) { return t.status != "running"; });
}

}  // namespace

// Going from no kind to some kind starts a turn: turn_start is stamped, the summary is removed and
// finished tasks are dropped. Any change of kind, including to none, restamps `since` and sets
// `urgent`. Fields are then pruned: running, awaiting_permission and composing keep the tool
// fields and drop tokens; thinking keeps only tokens; any other kind keeps neither. `dirty` is set
// even when nothing changed.
void Reducer::set_kind(std::optional<std::string_view> kind, std::int64_t now_ms) {
  live::Obj& f = active.fields;
  if (kind && !active.kind) {
    active.turn_start = now_ms;
    f.set("sum", std::nullopt);
    keep_running(active.tasks);
  }
  const bool same = kind ? active.kind && *active.kind == *kind : !active.kind;
  if (!same) {
    active.kind = kind ? std::optional<std::string>(std::string(*kind)) : std::nullopt;
    active.since = now_ms;
    urgent = true;
  }
  const auto& k = active.kind;
  if (k && (*k == RUNNING || *k == AWAITING_PERMISSION || *k == COMPOSING)) {
    f.set("tokens", std::nullopt);
  } else {
    for (const char* key : {"tool", "label", "lines", "toolUseId", "taskId"}) f.set(key, std::nullopt);
    if (!k || *k != THINKING) f.set("tokens", std::nullopt);
  }
  dirty = true;
}

// Resets the accumulated thinking text; `dirty` is set only when a summary was being shown.
void Reducer::clear_sum() {
  sum_text.clear();
  sum_final_.reset();
  if (active.fields.get("sum")) {
    active.fields.set("sum", std::nullopt);
    dirty = true;
  }
}

// The summary is the space-collapsed text cut to SUM_UNITS. Once it reaches that length it is
// frozen in `sum_final_`, so later deltas no longer recollapse the growing text. A blank summary
// is not shown, and an unchanged one causes no update.
void Reducer::thinking_delta(const std::string& piece) {
  sum_text += piece;
  std::string sum;
  if (sum_final_) {
    sum = *sum_final_;
  } else {
    // Once the collapsed text reaches the cut, more text cannot change its head.
    const std::string collapsed = ledger_write::collapse_spaces(sum_text);
    sum = std::string(ledger_write::js_slice(collapsed, SUM_UNITS));
    if (utf8::utf16_len(collapsed) >= SUM_UNITS) sum_final_ = sum;
  }
  if (sum.empty()) return;
  const json::Value* shown = active.fields.get("sum");
  if (shown && shown->is_string() && shown->get_ref<const std::string&>() == sum) return;
  active.fields.set("sum", json::Value(std::move(sum)));
  dirty = true;
}

void Reducer::input_delta(const std::string& piece) {
  // Escaped line breaks: a pair that straddles the join is counted now.
  const std::size_t from = json.empty() ? 0 : json.size() - 1;
  json += piece;
  for (std::size_t i = json.find("\\n", from); i != std::string::npos; i = json.find("\\n", i + 2)) ++lines_;
  std::string label = scan_.label(json);
  live::Obj& f = active.fields;
  const json::Value* shown_label = f.get("label");
  const json::Value* shown_lines = f.get("lines");
  // `dirty` is set only when the label or the line count shown has changed.
  if (shown_label && shown_label->is_string() && shown_label->get_ref<const std::string&>() == label && shown_lines &&
      *shown_lines == json::Value(lines_))
    return;
  f.set("label", json::Value(std::move(label)));
  f.set("lines", json::Value(lines_));
  dirty = true;
}

// Updates only `active`; `feed` derives the record update separately. A tool_result means
// thinking, an assistant tool_use means running, and a result means no kind. Stream events switch
// among thinking, writing and composing and feed the summary or tool input. tool_progress corrects
// `since`, can_use_tool means awaiting_permission, and system subtypes maintain background tasks
// and the token estimate.
void Reducer::track(const json::Value& line, std::int64_t now_ms) {
  const json::Value* type = member(&line, "type");
  if (!type || !type->is_string()) return;
  const std::string& t = type->get_ref<const std::string&>();
  live::Obj& f = active.fields;

  if (t == "user") {
    const json::Value* content = member(member(&line, "message"), "content");
    if (!content || !content->is_array()) return;
    for (const auto& block : *content)
      if (text_is(member(&block, "type"), "tool_result")) {
        // The first tool_result block is enough; the line is not looked at further.
        set_kind(THINKING, now_ms);
        return;
      }
    return;
  }
  if (t == "assistant") {
    if (const json::Value* block = last_tool_use(line)) {
      // `set_kind` runs first because under any kind other than running, awaiting_permission or
      // composing it clears tool, label and toolUseId.
      set_kind(RUNNING, now_ms);
      f.set("tool", json::Value(s_of(member(block, "name"))));
      f.set("label", json::Value(label_of_input(member(block, "input"))));
      f.set("toolUseId", json::Value(s_of(member(block, "id"))));
    }
    return;
  }
  if (t == "result") {
    // The summary and finished tasks are cleared here even when the kind was already none, since
    // `set_kind` does so only when a turn starts.
    set_kind(std::nullopt, now_ms);
    f.set("sum", std::nullopt);
    keep_running(active.tasks);
    return;
  }
  if (t == "stream_event") {
    const json::Value* event = member(&line, "event");
    const json::Value* etype = member(event, "type");
    if (text_is(etype, "message_start")) {
      set_kind(THINKING, now_ms);
      f.set("tokens", json::Value(0));
      clear_sum();
    } else if (text_is(etype, "content_block_start")) {
      const json::Value* block = member(event, "content_block");
      const json::Value* btype = member(block, "type");
      if (text_is(btype, "text")) {
        set_kind("writing", now_ms);
      } else if (text_is(btype, "thinking")) {
        // A further thinking block inside ongoing thinking keeps `since`, but its summary starts
        // over.
        if (!active.kind || *active.kind != THINKING) set_kind(THINKING, now_ms);
        clear_sum();
      } else if (text_is(btype, "tool_use")) {
        set_kind(COMPOSING, now_ms);
        f.set("tool", json::Value(s_of(member(block, "name"))));
        f.set("toolUseId", json::Value(s_of(member(block, "id"))));
        f.set("label", json::Value(""));
        f.set("lines", json::Value(0));
        // A new tool input restarts the raw buffer, the label scanner and the line count.
        json.clear();
        scan_.reset();
        lines_ = 0;
      }
    } else if (text_is(etype, "content_block_delta")) {
      const json::Value* delta = member(event, "delta");
      const json::Value* dtype = member(delta, "type");
      if (text_is(dtype, "thinking_delta")) {
        const json::Value* piece = member(delta, "thinking");
        if (piece && piece->is_string() && !piece->get_ref<const std::string&>().empty())
          thinking_delta(piece->get_ref<const std::string&>());
      } else if (text_is(dtype, "input_json_delta") && active.kind && *active.kind == COMPOSING) {
        const json::Value* piece = member(delta, "partial_json");
        if (piece && piece->is_string()) input_delta(piece->get_ref<const std::string&>());
      }
    }
    return;
  }
  if (t == "tool_progress") {
    if (!active.kind || *active.kind != RUNNING) return;
    const json::Value* elapsed = member(&line, "elapsed_time_seconds");
    const double secs = elapsed && elapsed->is_number() ? elapsed->get<double>() : 0;
    const json::Value* tuid = f.get("toolUseId");
    const json::Value* parent = member(&line, "parent_tool_use_id");
    // Progress counts when no truthy tool use id is shown or its parent id equals that id.
    const bool ours = !tuid || !transcripts::truthy(tuid) || (parent && *tuid == *parent);
    if (!(secs > 0) || !ours) return;
    const double start = static_cast<double>(now_ms) - secs * 1000;
    const double since = active.since.is_number() ? active.since.get<double>() : 0;
    // `since` moves only when it is off by more than 2 s: at now 100000 with 30 s elapsed, start
    // is 70000, so 69000 stays and 60000 becomes 70000.
    if (std::fabs(since - start) > 2000) {
      active.since = store::js_number(start);
      dirty = true;
    }
    return;
  }
  if (t == "control_request") {
    const json::Value* request = member(&line, "request");
    if (!text_is(member(request, "subtype"), "can_use_tool")) return;
    set_kind(AWAITING_PERMISSION, now_ms);
    f.set("tool", json::Value(s_of(member(request, "tool_name"))));
    f.set("label", json::Value(label_of_input(member(request, "input"))));
    return;
  }
  if (t != "system") return;
  const json::Value* subtype = member(&line, "subtype");

  if (text_is(subtype, "task_started")) {
    const std::string id = s_of(member(&line, "task_id"));
    const std::string tuid = s_of(member(&line, "tool_use_id"));
    const std::string desc(ledger_write::js_slice(s_of(member(&line, "description")), LABEL_UNITS));
    // Remembers the tool use id of each task for later background_tasks_changed rows that lack
    // one.
    if (!id.empty() && !tuid.empty()) task_tools[id] = tuid;
    // A backgrounded task is added once and later gains a missing tool use id. A foreground task
    // of the current tool turns awaiting_permission into running and takes over the label.
    if (transcripts::truthy(member(&line, "is_backgrounded"))) {
      auto it = std::find_if(active.tasks.begin(), active.tasks.end(), [&](const Task& x) { return x.id == id; });
      if (it == active.tasks.end())
        active.tasks.push_back(Task{id, tuid, desc, RUNNING, now_ms});
      else if (it->tool_use_id.empty() && !tuid.empty())
        it->tool_use_id = tuid;
    } else if (active.kind && (*active.kind == AWAITING_PERMISSION || *active.kind == RUNNING)) {
      const std::string current = f.str("toolUseId");
      // A foreground task matches when either tool use id is unknown or both agree.
      if (tuid.empty() || current.empty() || current == tuid) {
        if (*active.kind == AWAITING_PERMISSION) set_kind(RUNNING, now_ms);
        f.set("taskId", json::Value(id));
        if (!desc.empty()) f.set("label", json::Value(desc));
        if (!tuid.empty()) f.set("toolUseId", json::Value(tuid));
      }
    }
    dirty = true;
  } else if (text_is(subtype, "task_notification")) {
    const std::string id = s_of(member(&line, "task_id"));
    const json::Value* status = member(&line, "status");
    // killed or stopped maps to stopped, failed maps to error, and any other status, including a
    // missing one, maps to done.
    const char* to = text_is(status, "killed") || text_is(status, "stopped") ? "stopped"
                     : text_is(status, "failed")                             ? "error"
                                                                             : "done";
    for (Task& task : active.tasks)
      if (task.id == id) {
        task.status = to;
        task.at = now_ms;
        dirty = true;
        break;
      }
    const json::Value* task_id = f.get("taskId");
    if (task_id && task_id->is_string() && task_id->get_ref<const std::string&>() == id) {
      f.set("taskId", std::nullopt);
      dirty = true;
    }
  } else if (text_is(subtype, "background_tasks_changed")) {
    const json::Value* tasks = member(&line, "tasks");
    if (!tasks || !tasks->is_array()) return;
    for (const auto& row : *tasks) {
      const json::Value* tid = member(&row, "task_id");
      // Rows without a task id, or with a task already known, are skipped; this subtype only adds
      // tasks and never changes a status.
      if (!tid || tid->is_null()) continue;
      const std::string id = s_of(tid);
      if (id.empty() ||
          std::any_of(active.tasks.begin(), active.tasks.end(), [&](const Task& x) { return x.id == id; }))
        continue;
      std::string tuid = s_of(member(&row, "tool_use_id"));
      if (tuid.empty())
        if (auto known = task_tools.find(id); known != task_tools.end()) tuid = known->second;
      active.tasks.push_back(Task{id, std::move(tuid),
                                  std::string(ledger_write::js_slice(s_of(member(&row, "description")), LABEL_UNITS)),
                                  RUNNING, now_ms});
    }
    dirty = true;
  } else if (text_is(subtype, "thinking_tokens")) {
    // Estimates are shown only while thinking; a non-number counts as 0, and an unchanged value
    // leaves `dirty` alone.
    if (!active.kind || *active.kind != THINKING) return;
    const json::Value* estimate = member(&line, "estimated_tokens");
    const json::Value tokens = estimate && estimate->is_number() ? *estimate : json::Value(0);
    const json::Value* shown = f.get("tokens");
    if (shown && *shown == tokens) return;
    f.set("tokens", tokens);
    dirty = true;
  }
}

// ---- The line table ----

std::optional<Update> Reducer::feed(const json::Value& line, std::int64_t now_ms) {
  // `track` sees every line, including those for which `feed` returns nothing; nullopt means the
  // session record does not change.
  track(line, now_ms);
  const json::Value* type = member(&line, "type");
  if (!type || !type->is_string()) return std::nullopt;
  const std::string& t = type->get_ref<const std::string&>();

  // Taking the pending request: the agent moved on without an answer from the web.
  auto take_perm = [&](Update& u) {
    // Only a pending request is taken; it is cleared and the state goes back to running.
    if (!perm) return false;
    perm.reset();
    u.permission = Change<Perm>::cleared();
    u.state = RUNNING;
    return true;
  };

  // A user line matters only when it supersedes a pending request.
  if (t == "user") {
    Update u;
    if (!take_perm(u)) return std::nullopt;
    return u;
  }
  if (t == "assistant") {
    Update u;
    bool any = take_perm(u);
    if (const json::Value* block = last_tool_use(line)) {
      u.tool = tool_line(s_of(member(block, "name")), member(block, "input"));
      any = true;
    }
    if (!any) return std::nullopt;
    return u;
  }
  if (t == "system") {
    if (text_is(member(&line, "subtype"), "status") && text_is(member(&line, "status"), "requesting")) {
      Update u;
      // The agent is requesting: the state is awaiting_permission while a request is pending,
      // otherwise running.
      u.state = perm ? AWAITING_PERMISSION : RUNNING;
      return u;
    }
    return std::nullopt;
  }
  if (t == "result") {
    // A result ends the turn: the pending request and streamed text are cleared, the tool is
    // blanked, an empty final text is sent and the turn summary is attached.
    perm.reset();
    in_text = false;
    text.clear();
    Update u;
    u.state = "awaiting_input";
    u.tool = "";
    u.permission = Change<Perm>::cleared();
    u.text = Text{"", true};
    u.result = turn_summary(line);
    return u;
  }
  if (t == "stream_event") {
    const json::Value* event = member(&line, "event");
    const json::Value* etype = member(event, "type");
    if (text_is(etype, "content_block_start") && text_is(member(member(event, "content_block"), "type"), "text")) {
      in_text = true;
      text.clear();
      // A new text block resets the accumulated text and announces an empty unfinished text.
      return Update{.text = Text{"", false}};
    }
    if (text_is(etype, "content_block_delta")) {
      const json::Value* delta = member(event, "delta");
      const json::Value* piece = member(delta, "text");
      if (text_is(member(delta, "type"), "text_delta") && piece && piece->is_string()) {
        in_text = true;
        text += piece->get_ref<const std::string&>();
        // Each delta sends the whole text so far, not only the new piece.
        return Update{.text = Text{text, false}};
      }
      return std::nullopt;
    }
    // Only a block that started as text (`in_text`) sends its final text on stop.
    if (text_is(etype, "content_block_stop") && in_text) {
      in_text = false;
      return Update{.text = Text{text, true}};
    }
    return std::nullopt;
  }
  if (t == "control_request") {
    const json::Value* request = member(&line, "request");
    const json::Value* subtype = member(request, "subtype");
    Update u;
    if (!text_is(subtype, "can_use_tool")) {
      // Other request subtypes are reported as unhandled, with "?" when the subtype is missing or
      // null.
      u.unhandled = !subtype || subtype->is_null() ? std::string("?") : s_of(subtype);
      return u;
    }
    const json::Value* tool_name = member(request, "tool_name");
    const json::Value* input = member(request, "input");
    Perm p;
    p.id = s_of(member(&line, "request_id"));
    p.tool = tool_line(s_of(tool_name), input);
    // The shown input is cut to 2000 units, while the full value is kept unless it is missing or
    // null.
    p.input = short_text(input, 2000);
    if (input && !input->is_null()) p.input_value = *input;
    p.questions = questions_of(tool_name, input);
    p.since = now_ms;
    // Kept so that a later user or assistant line can take it and so that "requesting" reports
    // awaiting_permission.
    perm = p;
    u.state = AWAITING_PERMISSION;
    u.permission = Change<Perm>::to(std::move(p));
    return u;
  }
  if (t == "control_response") {
    const json::Value* response = member(&line, "response");
    const json::Value empty = json::Value::object();
    // A missing response reads as an empty object, which has no request id and is ignored.
    if (!response || response->is_null()) response = &empty;
    const std::string id = s_of(member(response, "request_id"));
    if (id.empty()) return std::nullopt;
    json::Value reply = json::Value::object();
    reply["ok"] = text_is(member(response, "subtype"), "success");
    if (const json::Value* error = member(response, "error"); transcripts::truthy(error)) reply["error"] = s_of(error);
    if (const json::Value* inner = member(response, "response")) reply["response"] = *inner;
    // Replies are stored by request id without producing an update; a later reply for the same id
    // replaces the earlier one.
    replies[id] = std::move(reply);
    return std::nullopt;
  }
  if (t == "rate_limit_event") {
    const json::Value* info = member(&line, "rate_limit_info");
    if (!transcripts::truthy(info)) return std::nullopt;
    Update u;
    u.rate_limit = *info;
    return u;
  }
  return std::nullopt;
}

// ---- Re-attach offset ----

namespace {

// The substring test skips parsing most lines, but only the compact form `"type":"result"` passes
// it, so a line written as `"type": "result"` never counts.
bool result_line(std::string_view line) {
  if (line.find(R"("type":"result")") == std::string_view::npos) return false;
  auto v = json::parse(line);
  return v && v->is_object() && text_is(member(&*v, "type"), "result");
}

}  // namespace

// Walks lines backward, skipping blank ones, and collects the offsets just past at most two result
// lines. When the last line is a result, it returns the offset after the previous result: for
// lines A, R1, B, R2 that is where B starts. Otherwise it returns the offset after the last
// result, so A, R1, B also gives B. With no suitable result it returns 0.
std::uint64_t last_turn_offset(std::string_view bytes) {
  std::vector<std::uint64_t> results;  // offsets after result lines, last first
  bool last_is_result = false;
  bool seen_line = false;
  // `end` is where the current line stops: its "\n", or the end of the data.
  std::size_t end = bytes.size();
  for (;;) {
    // At `end` 0 no earlier line feed can exist, so the first line has been reached.
    const std::size_t nl = end == 0 ? std::string_view::npos : bytes.rfind('\n', end - 1);
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    const std::string text = utf8::lossy(bytes.substr(start, end - start));
    if (!utf8::js_trim(text).empty()) {
      const bool is_result = result_line(text);
      if (!seen_line) last_is_result = is_result;
      seen_line = true;
      // `end + 1` steps over the line feed; the clamp covers a last result line that has no
      // trailing line feed.
      if (is_result) results.push_back(std::min<std::uint64_t>(end + 1, bytes.size()));
    }
    if (results.size() == 2 || nl == std::string_view::npos) break;
    end = nl;
  }
  // A single result that is also the last line gives 0, the start of the data.
  if (last_is_result) return results.size() >= 2 ? results[1] : 0;
  return results.empty() ? 0 : results[0];
}

}  // namespace reducer
