#include "engine/reducer.hpp"

#include "base/utf8.hpp"
#include "transcripts/transcripts.hpp"

#include <algorithm>
#include <vector>

namespace reducer {

namespace {

const json::Value* member(const json::Value* v, std::string_view key) {
  if (!v || !v->is_object()) return nullptr;
  auto it = v->find(std::string(key));
  return it == v->end() ? nullptr : &*it;
}

bool text_is(const json::Value* v, std::string_view want) {
  return v && v->is_string() && v->get_ref<const std::string&>() == want;
}

}  // namespace

std::string s_of(const json::Value* value) {
  if (!value || value->is_null()) return {};
  if (value->is_string()) return value->get<std::string>();
  return transcripts::js_string(*value);
}

json::Value turn_summary(const json::Value& line) {
  json::Value out = json::Value::object();
  out["subtype"] = s_of(member(&line, "subtype"));
  const json::Value* usd = member(&line, "total_cost_usd");
  out["usd"] = usd && usd->is_number() ? json::number(usd->get<double>()) : json::Value(nullptr);
  // The model usage entry with the most output tokens; the first one on a tie.
  const json::Value* usage = member(&line, "modelUsage");
  const json::Value::object_t::value_type* chosen = nullptr;
  double best = 0;
  if (usage && usage->is_object()) {
    for (const auto& entry : usage->get_ref<const json::Value::object_t&>()) {
      const json::Value* tokens = member(&entry.second, "outputTokens");
      const double n = tokens && tokens->is_number() ? tokens->get<double>() : 0;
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

std::optional<Update> Reducer::feed(const json::Value& line, std::int64_t) {
  const json::Value* type = member(&line, "type");
  if (!type || !type->is_string()) return std::nullopt;
  const std::string& t = type->get_ref<const std::string&>();

  if (t == "system") {
    if (text_is(member(&line, "subtype"), "status") && text_is(member(&line, "status"), "requesting")) {
      Update u;
      u.state = perm ? "awaiting_permission" : "running";
      return u;
    }
    return std::nullopt;
  }
  if (t == "result") {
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
      return Update{.text = Text{"", false}};
    }
    if (text_is(etype, "content_block_delta")) {
      const json::Value* delta = member(event, "delta");
      const json::Value* piece = member(delta, "text");
      if (text_is(member(delta, "type"), "text_delta") && piece && piece->is_string()) {
        in_text = true;
        text += piece->get_ref<const std::string&>();
        return Update{.text = Text{text, false}};
      }
      return std::nullopt;
    }
    if (text_is(etype, "content_block_stop") && in_text) {
      in_text = false;
      return Update{.text = Text{text, true}};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

namespace {

bool result_line(std::string_view line) {
  if (line.find(R"("type":"result")") == std::string_view::npos) return false;
  auto v = json::parse(line);
  return v && v->is_object() && text_is(member(&*v, "type"), "result");
}

}  // namespace

std::uint64_t last_turn_offset(std::string_view bytes) {
  std::vector<std::uint64_t> results;  // offsets after result lines, last first
  bool last_is_result = false;
  bool seen_line = false;
  // `end` is where the current line stops: its "\n", or the end of the data.
  std::size_t end = bytes.size();
  for (;;) {
    const std::size_t nl = end == 0 ? std::string_view::npos : bytes.rfind('\n', end - 1);
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    const std::string text = utf8::lossy(bytes.substr(start, end - start));
    if (!utf8::js_trim(text).empty()) {
      const bool is_result = result_line(text);
      if (!seen_line) last_is_result = is_result;
      seen_line = true;
      if (is_result) results.push_back(std::min<std::uint64_t>(end + 1, bytes.size()));
    }
    if (results.size() == 2 || nl == std::string_view::npos) break;
    end = nl;
  }
  if (last_is_result) return results.size() >= 2 ? results[1] : 0;
  return results.empty() ? 0 : results[0];
}

}  // namespace reducer
