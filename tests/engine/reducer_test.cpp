// The output reducer's turn-state and streaming-text lines, the turn summary and the
// re-attach offset.
#include "engine/reducer.hpp"
#include "ledger/ledger_write.hpp"

#include <gtest/gtest.h>

namespace {

using json::Value;

// A literal that fails to parse is reported with its text and becomes a null Value, so the table
// goes on to its other cases.
Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// If the text, after trailing blank lines, ends with a result, that turn is finished and the
// offset is just past the result before it, or 0 if there is none. Otherwise the offset is just
// past the last result. For init+res+text+res the last result is at the end, so the answer is just
// past the earlier res: init.size()+res.size().
TEST(LastTurnOffset, Table) {
  // The adjacent literals join, so each line ends in a line feed as it does in the stream file.
  const std::string init = R"({"type":"system","subtype":"init"})" "\n";
  const std::string res = R"({"type":"result","subtype":"success"})" "\n";
  const std::string text = R"({"type":"assistant"})" "\n";
  struct Case {
    const char* name;
    std::string data;
    std::uint64_t want;
  };
  // Only a line that parses as JSON with type result counts: the same words inside a string value,
  // or text that is not JSON, do not count. A last result without its line feed still counts. In
  // res+res+text+res the finished turn starts after the second result, so the first one is passed
  // over.
  const Case cases[] = {
      {"empty", "", 0},
      {"no result", init + text, 0},
      {"one result at the end", init + text + res, 0},
      {"two results, the last at the end", init + res + text + res, (init + res).size()},
      {"three results: the start of the last finished turn", res + res + text + res, (res + res).size()},
      {"one result, then a turn in progress", init + res + text, (init + res).size()},
      {"two results, then a turn in progress", res + text + res + text, (res + text + res).size()},
      {"blank lines after the last result are passed over", init + res + text + res + "\n  \n", (init + res).size()},
      {"a last result without its line feed", init + res + R"({"type":"result"})", (init + res).size()},
      {"a line that only mentions a result is not one", init + res + R"({"x":"\"type\":\"result\""})" "\n",
       (init + res).size()},
      {"a result text that is not JSON is not one", init + res + R"("type":"result" garbage)" "\n",
       (init + res).size()},
  };
  // Each case is checked on its own, and a failure names it.
  for (const auto& c : cases) EXPECT_EQ(reducer::last_turn_offset(c.data), c.want) << c.name;
}

// One reducer sees every line, so state carries from one feed to the next: the open text block,
// the text so far and the pending request.
TEST(Reducer, TurnStateAndStreamingText) {
  reducer::Reducer r;
  // requesting gives the running state. Other statuses, init and a type that is not text give no
  // update.
  auto status = r.feed(parse(R"({"type":"system","subtype":"status","status":"requesting"})"), 1);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, "running");
  EXPECT_FALSE(r.feed(parse(R"({"type":"system","subtype":"status","status":"other"})"), 1));
  EXPECT_FALSE(r.feed(parse(R"({"type":"system","subtype":"init","model":"m"})"), 1));
  EXPECT_FALSE(r.feed(parse(R"({"type":5})"), 1));

  // A delta without a block start still opens the block.
  auto d1 = r.feed(parse(R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"Ec"}}})"), 2);
  ASSERT_TRUE(d1 && d1->text);
  EXPECT_EQ(d1->text->text, "Ec");
  EXPECT_FALSE(d1->text->final);
  // The second delta reports the whole text so far, "Echo", not only its own piece.
  auto d2 = r.feed(parse(R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"ho"}}})"), 2);
  EXPECT_EQ(d2->text->text, "Echo");
  // A stop closes the open text block and repeats its full text, now marked final.
  auto stop = r.feed(parse(R"({"type":"stream_event","event":{"type":"content_block_stop"}})"), 3);
  ASSERT_TRUE(stop && stop->text);
  EXPECT_EQ(stop->text->text, "Echo");
  EXPECT_TRUE(stop->text->final);
  // A stop with no text block open (a tool or thinking block) changes nothing.
  EXPECT_FALSE(r.feed(parse(R"({"type":"stream_event","event":{"type":"content_block_stop"}})"), 3));
  // A text block start opens an empty text that is not final. A thinking block start gives no
  // update.
  auto start = r.feed(parse(R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"text"}}})"), 4);
  ASSERT_TRUE(start && start->text);
  EXPECT_EQ(start->text->text, "");
  EXPECT_FALSE(start->text->final);
  EXPECT_FALSE(r.feed(parse(R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"thinking"}}})"), 4));

  // With a request pending, requesting reports awaiting_permission instead of running.
  r.perm = reducer::Perm{.id = "p1"};
  EXPECT_EQ(r.feed(parse(R"({"type":"system","subtype":"status","status":"requesting"})"), 5)->state,
            "awaiting_permission");
  // A result ends the turn. It gives the state awaiting_input, an empty tool line, a cleared
  // request, an empty final text and the turn summary, and the reducer drops its pending request
  // and its text.
  auto result = r.feed(parse(R"({"type":"result","subtype":"success","total_cost_usd":0.5})"), 6);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->state, "awaiting_input");
  EXPECT_EQ(result->tool, "");
  EXPECT_TRUE(result->permission.clears());
  ASSERT_TRUE(result->text);
  EXPECT_EQ(result->text->text, "");
  EXPECT_TRUE(result->text->final);
  // ctxMax is null and model is empty because this result has no modelUsage.
  EXPECT_EQ(json::compact(*result->result), R"({"subtype":"success","usd":0.5,"ctxMax":null,"model":""})");
  EXPECT_FALSE(r.perm);
  EXPECT_FALSE(r.in_text);
  EXPECT_EQ(r.text, "");
}

// turn_summary picks the model with the most outputTokens, and the earlier one on a tie. ctxMax
// comes from that model's contextWindow and is null when it is 0 or absent: in the second case b
// wins 9 to 1, but its window is 0. subtype becomes text ("7" from 7, "" from null), and usd is
// kept only when the cost is a number.
TEST(TurnSummary, Table) {
  struct Case {
    const char* line;
    const char* want;
  };
  const Case cases[] = {
      {R"({"type":"result","subtype":"success","total_cost_usd":0.0012,"modelUsage":{"fake-model":{"outputTokens":5,"contextWindow":200000}}})",
       R"({"subtype":"success","usd":0.0012,"ctxMax":200000,"model":"fake-model"})"},
      {R"({"type":"result","modelUsage":{"a":{"outputTokens":1,"contextWindow":100},"b":{"outputTokens":9,"contextWindow":0}}})",
       R"({"subtype":"","usd":null,"ctxMax":null,"model":"b"})"},
      {R"({"type":"result","modelUsage":{"a":{"outputTokens":3,"contextWindow":7},"b":{"outputTokens":3}}})",
       R"({"subtype":"","usd":null,"ctxMax":7,"model":"a"})"},
      {R"({"type":"result","subtype":null,"total_cost_usd":"1","modelUsage":{}})",
       R"({"subtype":"","usd":null,"ctxMax":null,"model":""})"},
      {R"({"type":"result","subtype":7,"total_cost_usd":2.0,"modelUsage":[1]})",
       R"({"subtype":"7","usd":2,"ctxMax":null,"model":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::compact(reducer::turn_summary(parse(c.line))), c.want) << c.line;
}

}  // namespace

// ---- The line table, helpers and the activity record ----

namespace {

// Every member an update carries, as one JSON text; "none" for no update.
std::string describe(const std::optional<reducer::Update>& u) {
  // Each member appears only when the update carries it, so the text pins down exactly what feed
  // reported. A cleared permission shows as null, and a set one as its fields, with questions only
  // when present. An active record that is kept is left out, and a cleared one shows as "clear".
  if (!u) return "none";
  Value v = Value::object();
  if (u->state) v["state"] = *u->state;
  if (u->tool) v["tool"] = *u->tool;
  if (u->permission.clears()) v["permission"] = nullptr;
  if (u->permission.sets()) {
    const reducer::Perm& p = u->permission.value;
    Value o = {{"id", p.id}, {"tool", p.tool}, {"input", p.input}, {"input_value", p.input_value}, {"since", p.since}};
    if (p.questions) o["questions"] = *p.questions;
    v["permission"] = o;
  }
  if (u->text) v["text"] = Value::array({u->text->text, u->text->final});
  if (u->rate_limit) v["rate_limit"] = *u->rate_limit;
  if (u->result) v["result"] = *u->result;
  if (u->unhandled) v["unhandled"] = *u->unhandled;
  if (u->init) v["init"] = Value::array({u->init->first, u->init->second});
  if (!u->active.keeps()) v["active"] = u->active.clears() ? Value("clear") : u->active.value;
  return json::compact(v);
}

// Wraps an event in a full stream_event line with a null parent_tool_use_id and session s.
std::string stream(const std::string& event) {
  return R"({"type":"stream_event","event":)" + event + R"(,"parent_tool_use_id":null,"session_id":"s"})";
}

// Its description List becomes the tool line "Bash · List", and its id toolu_1 becomes the
// tool-use id in the activity cases.
const std::string kToolCall =
    R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"ls","description":"List"}}]}})";
const std::string kAsk =
    R"({"type":"control_request","request_id":"perm-1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls","description":"List"}}})";
// The second option's blank description stays in the input but is dropped from the questions the
// reducer builds.
const std::string kAskQuestion =
    R"({"type":"control_request","request_id":"perm-2","request":{"subtype":"can_use_tool","tool_name":"AskUserQuestion","input":{"questions":[{"question":"Which colour?","header":"Colour","options":[{"label":"Red","description":"Warm"},{"label":"Blue","description":" "}],"multiSelect":false}]}}})";

}  // namespace

// Each case feeds one line to a fresh reducer at time 7, which is where "since":7 in the expected
// texts comes from.
TEST(Reducer, LineTable) {
  struct Case {
    const char* name;
    bool pending;  // a permission request is pending before the line
    std::string line;
    std::string want;
  };
  const std::string result = R"({"type":"result","subtype":"success","total_cost_usd":0.0012,"modelUsage":{"fake-model":{"outputTokens":5,"contextWindow":200000}}})";
  const std::string summary = R"({"subtype":"success","usd":0.0012,"ctxMax":200000,"model":"fake-model"})";
  // What a line that moves the agent on reports when a request was pending: the running state and
  // the request cleared.
  const std::string moved_on = R"({"state":"running","permission":null})";
  // A user line, a tool result, assistant text or a tool call takes a pending request; with
  // nothing pending, these lines set no state. Of several tool calls in one message, the last sets
  // the tool line. Another control request subtype is reported as unhandled, or "?" when the
  // subtype is missing or null. A control response gives no update even with a request pending.
  // rate_limit_info is passed on when it is an object, even an empty one; null, false, 0 and ""
  // give no update.
  const Case cases[] = {
      {"user, nothing pending", false, R"({"type":"user","message":{"content":"hi"}})", "none"},
      {"user takes the pending request", true, R"({"type":"user","message":{"content":"hi"}})", moved_on},
      {"a tool result takes it too", true,
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"x"}]}})", moved_on},
      {"assistant text, nothing pending", false, R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"}]}})",
       "none"},
      {"assistant text takes the pending request", true,
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"}]}})", moved_on},
      {"assistant tool call", false, kToolCall, R"({"tool":"Bash · List"})"},
      {"assistant tool call while a request is pending", true, kToolCall,
       R"({"state":"running","tool":"Bash · List","permission":null})"},
      {"the last of several tool calls", false,
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read","input":{"file_path":"/a"}},{"type":"tool_use","name":"Grep","input":{"pattern":"x.*y"}},{"type":"text","text":"t"}]}})",
       R"({"tool":"Grep · x.*y"})"},
      {"a tool name that is not a text", false,
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":7,"input":"ls"}]}})", R"({"tool":"7"})"},
      {"a sub-agent's tool call sets the same tool line", false,
       R"({"type":"assistant","parent_tool_use_id":"toolu_9","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"pwd"}}]}})",
       R"({"tool":"Bash · pwd"})"},
      {"requesting", false, R"({"type":"system","subtype":"status","status":"requesting"})", R"({"state":"running"})"},
      {"requesting while a request is pending", true, R"({"type":"system","subtype":"status","status":"requesting"})",
       R"({"state":"awaiting_permission"})"},
      {"another status", false, R"({"type":"system","subtype":"status","status":"compacting"})", "none"},
      {"init keeps the launch model and mode", false,
       R"({"type":"system","subtype":"init","model":"other","permissionMode":"plan"})", "none"},
      {"result", false, result,
       R"({"state":"awaiting_input","tool":"","permission":null,"text":["",true],"result":)" + summary + "}"},
      {"result with a pending request", true, result,
       R"({"state":"awaiting_input","tool":"","permission":null,"text":["",true],"result":)" + summary + "}"},
      {"text block start", false, stream(R"({"type":"content_block_start","content_block":{"type":"text","text":""}})"),
       R"({"text":["",false]})"},
      {"a delta without a block start opens the block", false,
       stream(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"Ech"}})"), R"({"text":["Ech",false]})"},
      {"a sub-agent's delta streams into the same text", false,
       R"({"type":"stream_event","parent_tool_use_id":"toolu_9","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"o"}}})",
       R"({"text":["o",false]})"},
      {"a delta that is not text", false,
       stream(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":5}})"), "none"},
      {"a stop with no text block open", false, stream(R"({"type":"content_block_stop"})"), "none"},
      {"thinking block start", false, stream(R"({"type":"content_block_start","content_block":{"type":"thinking"}})"),
       "none"},
      {"message start", false, stream(R"({"type":"message_start"})"), "none"},
      {"permission request", false, kAsk,
       R"({"state":"awaiting_permission","permission":{"id":"perm-1","tool":"Bash · List","input":"{\"command\":\"ls\",\"description\":\"List\"}","input_value":{"command":"ls","description":"List"},"since":7}})"},
      {"permission request without input", false,
       R"({"type":"control_request","request_id":5,"request":{"subtype":"can_use_tool","tool_name":"Bash","input":null}})",
       R"({"state":"awaiting_permission","permission":{"id":"5","tool":"Bash","input":"{}","input_value":{},"since":7}})"},
      {"question request", false, kAskQuestion,
       R"({"state":"awaiting_permission","permission":{"id":"perm-2","tool":"AskUserQuestion","input":"{\"questions\":[{\"question\":\"Which colour?\",\"header\":\"Colour\",\"options\":[{\"label\":\"Red\",\"description\":\"Warm\"},{\"label\":\"Blue\",\"description\":\" \"}],\"multiSelect\":false}]}","input_value":{"questions":[{"question":"Which colour?","header":"Colour","options":[{"label":"Red","description":"Warm"},{"label":"Blue","description":" "}],"multiSelect":false}]},"since":7,"questions":[{"question":"Which colour?","header":"Colour","options":[{"label":"Red","description":"Warm"},{"label":"Blue"}]}]}})"},
      {"another control request", false, R"({"type":"control_request","request_id":"x","request":{"subtype":"mcp_message"}})",
       R"({"unhandled":"mcp_message"})"},
      {"a control request without a request", false, R"({"type":"control_request","request_id":"x"})",
       R"({"unhandled":"?"})"},
      {"a null subtype", false, R"({"type":"control_request","request":{"subtype":null}})", R"({"unhandled":"?"})"},
      {"a subtype that is not a text", false, R"({"type":"control_request","request":{"subtype":[1,2]}})",
       R"({"unhandled":"1,2"})"},
      {"a control response", true,
       R"({"type":"control_response","response":{"subtype":"success","request_id":"tev-1","response":{}}})", "none"},
      {"rate limit", false, R"({"type":"rate_limit_event","rate_limit_info":{"unifiedWindows":{"seven_day":{"utilization":0.42}}}})",
       R"({"rate_limit":{"unifiedWindows":{"seven_day":{"utilization":0.42}}}})"},
      {"rate limit with an empty object", false, R"({"type":"rate_limit_event","rate_limit_info":{}})",
       R"({"rate_limit":{}})"},
      {"rate limit null", false, R"({"type":"rate_limit_event","rate_limit_info":null})", "none"},
      {"rate limit false", false, R"({"type":"rate_limit_event","rate_limit_info":false})", "none"},
      {"rate limit 0", false, R"({"type":"rate_limit_event","rate_limit_info":0})", "none"},
      {"rate limit empty text", false, R"({"type":"rate_limit_event","rate_limit_info":""})", "none"},
      {"tool progress", true, R"({"type":"tool_progress","elapsed_time_seconds":10,"parent_tool_use_id":"toolu_1"})", "none"},
      {"an unknown type", true, R"({"type":"keep_alive"})", "none"},
      {"a type that is not a text", true, R"({"type":["user"]})", "none"},
      {"no type", true, R"({"message":{}})", "none"},
      {"a line that is not an object", true, R"([{"type":"user"}])", "none"},
      {"a number", true, "5", "none"},
  };
  for (const auto& c : cases) {
    reducer::Reducer r;
    // The pending request is set directly, so the line's effect on it shows without feeding a
    // request first.
    if (c.pending) r.perm = reducer::Perm{.id = "p0", .tool = "Bash · x"};
    EXPECT_EQ(describe(r.feed(parse(c.line), 7)), c.want) << c.name;
  }
}

// A request stays through lines that do not move the agent on. A newer request replaces it with
// its own id and time. A user line, a tool call or a result each clears it.
TEST(Reducer, PendingRequestLivesUntilTheAgentMovesOn) {
  reducer::Reducer r;
  r.feed(parse(kAsk), 1);
  ASSERT_TRUE(r.perm);
  EXPECT_EQ(r.perm->id, "perm-1");
  // input_value keeps the input as the object received, beside its text form in input.
  EXPECT_EQ(json::compact(r.perm->input_value), R"({"command":"ls","description":"List"})");
  // Lines that do not move on leave it; a newer request replaces it.
  r.feed(parse(R"({"type":"system","subtype":"status","status":"requesting"})"), 2);
  r.feed(parse(R"({"type":"rate_limit_event","rate_limit_info":{}})"), 2);
  r.feed(parse(kAskQuestion), 3);
  ASSERT_TRUE(r.perm);
  EXPECT_EQ(r.perm->id, "perm-2");
  EXPECT_EQ(r.perm->since, 3);
  ASSERT_TRUE(r.perm->questions);
  for (const char* line : {R"({"type":"user","message":{"content":"x"}})", kToolCall.c_str(),
                           R"({"type":"result","subtype":"success"})"}) {
    // A request is set again before each line, so each line is shown to clear it on its own.
    r.perm = reducer::Perm{.id = "again"};
    r.feed(parse(line), 4);
    EXPECT_FALSE(r.perm) << line;
  }
}

// Replies are stored under request_id, with a numeric id turned into text. A response with no id,
// an empty id, or one that is not an object stores nothing. Only the exact subtype success gives
// ok true, so Success gives ok false. response is kept whenever present, even as null; error is
// kept only when it is not empty, with a number turned into text.
TEST(Reducer, ControlResponsesAreRecordedByRequestId) {
  struct Case {
    std::string response;  // the line's "response" member
    const char* id;        // where the reply lands; "" for nowhere
    const char* want;
  };
  const Case cases[] = {
      {R"({"subtype":"success","request_id":"tev-a","response":{"cancelled":true}})", "tev-a",
       R"({"ok":true,"response":{"cancelled":true}})"},
      {R"({"subtype":"success","request_id":"tev-b","response":null})", "tev-b", R"({"ok":true,"response":null})"},
      {R"({"subtype":"success","request_id":"tev-c"})", "tev-c", R"({"ok":true})"},
      {R"({"subtype":"error","request_id":"tev-d","error":"nope"})", "tev-d", R"({"ok":false,"error":"nope"})"},
      {R"({"subtype":"error","request_id":"tev-e","error":""})", "tev-e", R"({"ok":false})"},
      {R"({"subtype":"error","request_id":"tev-f","error":404})", "tev-f", R"({"ok":false,"error":"404"})"},
      {R"({"subtype":"Success","request_id":"tev-g","response":"{\"output\":\"x\"}"})", "tev-g",
       R"({"ok":false,"response":"{\"output\":\"x\"}"})"},
      {R"({"subtype":"success","request_id":7})", "7", R"({"ok":true})"},
      {R"({"subtype":"success","response":{}})", "", ""},
      {R"({"subtype":"success","request_id":""})", "", ""},
      {"null", "", ""},
      {R"("tev-h")", "", ""},
  };
  for (const auto& c : cases) {
    reducer::Reducer r;
    // No control response gives an update: the reply only lands in replies.
    EXPECT_FALSE(r.feed(parse(R"({"type":"control_response","response":)" + c.response + "}"), 1)) << c.response;
    // An empty id text marks the cases that store nothing.
    if (*c.id == 0) {
      EXPECT_TRUE(r.replies.empty()) << c.response;
      continue;
    }
    ASSERT_EQ(r.replies.size(), 1u) << c.response;
    EXPECT_EQ(json::compact(r.replies.at(c.id)), c.want) << c.response;
  }
  // A later reply under the same id replaces the earlier one.
  reducer::Reducer r;
  r.feed(parse(R"({"type":"control_response","response":{"subtype":"error","request_id":"x","error":"e"}})"), 1);
  r.feed(parse(R"({"type":"control_response","response":{"subtype":"success","request_id":"x"}})"), 2);
  EXPECT_EQ(json::compact(r.replies.at("x")), R"({"ok":true})");
}

// Length is counted in UTF-16 units. Up to max units the text stays whole; above that, the first
// max units are kept and "…" is added. A value that is not text is shown as compact JSON, and an
// absent or null one as "{}". For "ab"+emoji with max 3, a and b take 2 units and the emoji would
// need 2 more, so it is dropped whole; "é"+emoji is 1+2 = 3 units and fits.
TEST(ShortText, Table) {
  const std::string u2000(2000, 'a');
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  struct Case {
    const char* name;
    std::optional<Value> value;
    std::size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"2000 units stay", Value(u2000), 2000, u2000},
      {"2001 units are cut", Value(u2000 + "b"), 2000, u2000 + "…"},
      {"absent", std::nullopt, 2000, "{}"},
      {"null", Value(nullptr), 2000, "{}"},
      {"an object as compact JSON", parse(R"({"a":[1,"x"]})"), 2000, R"({"a":[1,"x"]})"},
      {"a number", Value(5), 2000, "5"},
      {"a text is taken as it is", Value("a\nb"), 10, "a\nb"},
      {"a character that straddles the cut goes whole", Value("ab" + emoji), 3, "ab…"},
      {"units, not bytes", Value("é" + emoji), 3, "é" + emoji},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reducer::short_text(c.value ? &*c.value : nullptr, c.max), c.want) << c.name;
}

// The tool name is followed by " · " and a label from the input. A non-empty description comes
// first, and file_path wins over pattern. Values that are 0, false or empty text are passed over,
// while 5, {} and [] are shown as JSON text. An input that is not an object, or that has only keys
// such as url and query, leaves the bare name. A label over 120 units is cut and "…" is added.
TEST(ToolLine, Table) {
  struct Case {
    const char* input;  // nullptr: absent
    const char* want;
  };
  const std::string long_cmd = R"({"command":")" + std::string(130, 'x') + R"("})";
  const Case cases[] = {
      {R"({"description":"","command":"ls"})", "Bash · ls"},
      {R"({"file_path":5})", "Bash · 5"},
      {R"("ls")", "Bash"},
      {nullptr, "Bash"},
      {"null", "Bash"},
      {R"({"command":"ls","description":"List"})", "Bash · List"},
      {R"({"pattern":"a","file_path":"/f"})", "Bash · /f"},
      {R"({"description":0,"command":false,"file_path":{},"pattern":"p"})", "Bash · {}"},
      {R"({"description":[]})", "Bash · []"},
      {R"({"url":"https://x","query":"q"})", "Bash"},
      {long_cmd.c_str(), nullptr},
  };
  for (const auto& c : cases) {
    std::optional<Value> input;
    if (c.input) input = parse(c.input);
    const std::string got = reducer::tool_line("Bash", input ? &*input : nullptr);
    // A null want marks the long case, whose expected text is built here: the 130 x are cut to
    // 120, followed by "…".
    if (c.want)
      EXPECT_EQ(got, c.want) << c.input;
    else
      EXPECT_EQ(got, "Bash · " + std::string(120, 'x') + "…");
  }
}

// Questions are built only when the tool name is the text AskUserQuestion, the list is not empty,
// every question is non-blank and every options value is a list of options with non-blank labels.
// Any failure gives none for the whole request. Texts keep their spaces; blank headers and
// descriptions that are not text are left out, preview is kept, and multiSelect stays only as the
// boolean true.
TEST(QuestionsOf, Table) {
  struct Case {
    const char* name;
    std::string tool;
    std::string input;
    const char* want;  // nullptr: none
  };
  const Case cases[] = {
      {"texts kept as received, blank extras left out", R"("AskUserQuestion")",
       R"({"questions":[{"question":" Which? ","header":"  ","options":[{"label":" Red ","description":"Warm","preview":"p"},{"label":"Blue","description":5}],"multiSelect":true},{"question":"Two","options":[]}]})",
       R"([{"question":" Which? ","multiSelect":true,"options":[{"label":" Red ","description":"Warm","preview":"p"},{"label":"Blue"}]},{"question":"Two","options":[]}])"},
      {"multiSelect as the text true is left out", R"("AskUserQuestion")",
       R"({"questions":[{"question":"Q","header":"H","multiSelect":"true","options":[{"label":"A"}]}]})",
       R"([{"question":"Q","header":"H","options":[{"label":"A"}]}])"},
      {"an option without a label", R"("AskUserQuestion")",
       R"({"questions":[{"question":"Q","options":[{"label":"A"},{"description":"d"}]}]})", nullptr},
      {"a blank label", R"("AskUserQuestion")", R"({"questions":[{"question":"Q","options":[{"label":"\t"}]}]})",
       nullptr},
      {"a blank question", R"("AskUserQuestion")", R"({"questions":[{"question":" ","options":[]}]})", nullptr},
      {"options that are not a list", R"("AskUserQuestion")", R"({"questions":[{"question":"Q","options":{}}]})",
       nullptr},
      {"no questions", R"("AskUserQuestion")", R"({"questions":[]})", nullptr},
      {"another tool", R"("Bash")", R"({"questions":[{"question":"Q","options":[]}]})", nullptr},
      {"a tool name that only reads like it", R"(["AskUserQuestion"])", R"({"questions":[{"question":"Q","options":[]}]})",
       nullptr},
  };
  for (const auto& c : cases) {
    const Value tool = parse(c.tool), input = parse(c.input);
    auto got = reducer::questions_of(&tool, &input);
    if (!c.want) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(json::compact(*got), c.want) << c.name;
  }
  const Value tool("AskUserQuestion");
  // Without an input, or without both an input and a tool name, there are no questions.
  EXPECT_FALSE(reducer::questions_of(&tool, nullptr));
  EXPECT_FALSE(reducer::questions_of(nullptr, nullptr));
}

// Each question's text is looked up in the answers object. Every question needs a non-blank text
// answer, which is trimmed, and answers to questions not asked are dropped. The result follows the
// order of the questions. Answers that are not an object, or questions that are not a list, give
// none, while an empty list with {} gives {}. A question whose text is not a string is keyed by
// "".
TEST(AnswerOf, Table) {
  const std::string questions = R"([{"question":"A?","options":[]},{"question":"B?","options":[]}])";
  struct Case {
    std::string questions;
    std::string answers;
    const char* want;  // nullptr: none
  };
  const std::string long_answer = "\"" + std::string(4100, 'x') + "\"";
  const Case cases[] = {
      {questions, R"({"B?":"  no ","A?":"yes","C?":"extra"})", R"({"A?":"yes","B?":"no"})"},
      {questions, R"({"A?":"yes","B?":"   "})", nullptr},
      {questions, R"({"A?":"yes"})", nullptr},
      {questions, R"({"A?":"yes","B?":1})", nullptr},
      {"[]", "{}", "{}"},
      {questions, "[]", nullptr},
      {"{}", "{}", nullptr},
      {R"([{"question":1}])", R"({"":"x"})", R"({"":"x"})"},
  };
  for (const auto& c : cases) {
    // Both sides are parsed from text, so a non-object or non-list shape reaches answer_of as it
    // is.
    auto got = reducer::answer_of(parse(c.questions), parse(c.answers));
    if (!c.want) {
      EXPECT_FALSE(got) << c.answers;
      continue;
    }
    ASSERT_TRUE(got) << c.answers;
    EXPECT_EQ(json::compact(*got), c.want) << c.answers;
  }
  // An answer of 4100 characters keeps its first 4000.
  auto cut = reducer::answer_of(parse(R"([{"question":"Q"}])"), parse(R"({"Q":)" + long_answer + "}"));
  ASSERT_TRUE(cut);
  EXPECT_EQ((*cut)["Q"], std::string(4000, 'x'));
}

// A non-blank description wins. Otherwise a key from a fixed set is used: in the third case
// file_path beats the seven others, and notebook_path beats command. Only the first line of a
// command is used, texts keep their spaces, and a description that is not text is passed over. An
// input with none of these keys, a non-object or null gives "".
TEST(LabelOfInput, Table) {
  struct Case {
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      {R"({"command":"npm test","description":"Run the tests"})", "Run the tests"},
      {R"({"description":"  ","command":"ls\nwc"})", "ls"},
      {R"({"prompt":"p","skill":"s","query":"q","url":"u","pattern":"x","command":"c","notebook_path":"n","file_path":"f"})",
       "f"},
      {R"({"notebook_path":"n","command":"c"})", "n"},
      {R"({"description":5,"prompt":" keep the spaces "})", " keep the spaces "},
      {R"({"old_string":"x"})", ""},
      {R"("a text")", ""},
      {"null", ""},
  };
  for (const auto& c : cases) {
    const Value input = parse(c.input);
    EXPECT_EQ(reducer::label_of_input(&input), c.want) << c.input;
  }
  EXPECT_EQ(reducer::label_of_input(nullptr), "");
  // A 200-character command is cut to 120 with no "…", unlike tool_line.
  const Value long_input = {{"command", std::string(200, 'y')}};
  EXPECT_EQ(reducer::label_of_input(&long_input), std::string(120, 'y'));
}

// label_of reads the label from JSON text that may stop anywhere. An unfinished string gives what
// has arrived so far, and a trailing lone backslash is dropped. Keys must match exactly and may
// sit inside a nested input object, with spaces allowed around the colon. Escapes, surrogate pairs
// included, are decoded; when decoding fails, the raw capture is returned.
TEST(LabelOf, Table) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {R"({"command":"npm te)", "npm te"},
      {R"({"command":"npm test\nnpm run lint"})", "npm test"},
      {R"({"command":"echo \)", "echo "},
      // One backslash is dropped before decoding, which then fails: the raw capture is used.
      {R"({"file_path":"C:\\)", R"(C:\\)"},
      {R"({"command":"ls","description":"List)", "List"},
      {R"({"command":"ls" , "description" :	"List"})", "List"},
      {R"({"command":"say \"hi\"")", R"(say "hi")"},
      {R"({"command":"caf\u00e9 \ud83d\ude00")", "café 😀"},
      // A cut escape makes the decoding fail for now.
      {R"({"command":"caf\u00)", R"(caf\u00)"},
      {R"({"command":"x\ud83d")", R"(x\ud83d)"},
      {R"({"command":"a\qb")", R"(a\qb)"},
      {R"({"url":"u","query":"q")", "u"},
      {R"({"description":)", ""},
      {R"({"descriptions":"x"})", ""},
      {R"({"input":{"command":"inner"}})", "inner"},
      {"", ""},
      {R"({"command":")" + std::string(130, 'z') + "\"}", std::string(120, 'z')},
  };
  for (const auto& c : cases) EXPECT_EQ(reducer::label_of(c.text), c.want) << c.text;
}

// The incremental label reader gives what label_of gives for every prefix of a stream of
// input JSON, however it is cut.
TEST(LabelScan, MatchesLabelOfAtEveryStep) {
  std::vector<std::string> inputs = {
      R"({"command":"npm test\nnpm run lint","description":"Run the tests"})",
      R"({"file_path":"C:\\Users\\me\\a.txt","content":"line 1\nline \"2\"\n\\done"})",
      R"({"content":"{\"description\": \"not a key\"} \"file_path\" : \"tricky\"","file_path":"/real"})",
      R"({"prompt":"caf\u00e9 \ud83d\ude00 \u0041\u000a second","skill":"s"})",
      R"({"pattern":"a\tb","path":"x\u12zz","query":"q\ud800x"})",
      R"({ "url" :  "https://example.com/\u00e9"  ,  "query" : "x" })",
      "{\"command\":\"bad \\\n escape\",\"notebook_path\":\"nb\"}",
      R"({"description":"\ufffd ok \uE000 yes \u20ac"})",
      R"({"description":"")",
      R"({"description":"\\")",
      R"({"command":"unicode é 😀 ü and more text that goes on and on past the cut of one hundred and twenty units for sure, yes it does"})",
  };
  // A body of 300 rows with escaped quotes and backslashes puts the real description far from the
  // start, so the scan has to keep its place across many pieces.
  std::string big = R"({"file_path":"/big.txt","content":")";
  for (int i = 0; i < 300; ++i) big += "row " + std::to_string(i) + R"( with \"quotes\" and \\ slashes\n)";
  big += R"(","description":"Write the big file"})";
  inputs.push_back(big);

  // A fixed seed gives the same cut points on every run, so a failure can be reproduced.
  std::uint32_t seed = 12345;
  auto next = [&] {
    // Each step moves the 32-bit state on and returns bits 16 to 30, a value from 0 to 32767.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  for (const auto& input : inputs) {
    for (int round = 0; round < 6; ++round) {
      reducer::LabelScan scan;
      std::string text;
      std::size_t pos = 0;
      while (pos < input.size()) {
        // Pieces of 1 to 8 bytes in the first rounds, up to 64 later; never inside a character.
        std::size_t n = 1 + next() % (round < 3 ? 8 : 64);
        std::size_t end = std::min(input.size(), pos + n);
        while (end < input.size() && (static_cast<unsigned char>(input[end]) & 0xC0) == 0x80) ++end;
        text += input.substr(pos, end - pos);
        pos = end;
        // The scan gets the whole text so far on every call, so whatever it remembers from earlier
        // calls has to give the same label as label_of reading that prefix afresh.
        ASSERT_EQ(scan.label(text), reducer::label_of(text)) << text;
      }
    }
  }
}

// ---- Activity ----

namespace {

// A line and the time at which it is fed.
struct Step {
  std::int64_t at;
  std::string line;
};

// Feeds the steps in order to a fresh reducer and returns the compact view of its activity, or
// "null" when active_view gives none. When out is given, it receives the reducer for further
// checks.
std::string view_after(const std::vector<Step>& steps, reducer::Reducer* out = nullptr) {
  reducer::Reducer r;
  for (const auto& s : steps) r.feed(parse(s.line), s.at);
  auto v = reducer::active_view(r.active);
  if (out) *out = std::move(r);
  return v ? json::compact(*v) : "null";
}

const std::string kMessageStart = stream(R"({"type":"message_start"})");
const std::string kThinkingStart = stream(R"({"type":"content_block_start","content_block":{"type":"thinking"}})");
const std::string kTextStart = stream(R"({"type":"content_block_start","content_block":{"type":"text"}})");
const std::string kToolStart =
    stream(R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"toolu_1","name":"Bash"}})");

// json::quote makes the text a JSON string, so spaces and line breaks reach the reducer as sent.
std::string thinking(const std::string& text) {
  return stream(R"({"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":)" + json::quote(text) + "}}");
}
// One partial_json piece of a tool's input as it streams in.
std::string input_json(const std::string& text) {
  return stream(R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":)" + json::quote(text) +
                "}}");
}
std::string sys_line(const std::string& rest) { return R"({"type":"system",)" + rest + "}"; }
// elapsed_time_seconds is how long the tool call named by parent has run.
std::string progress(int secs, const std::string& parent) {
  return R"({"type":"tool_progress","elapsed_time_seconds":)" + std::to_string(secs) + R"(,"parent_tool_use_id":")" +
         parent + "\"}";
}

const std::string kToolResult =
    R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"x"}]}})";
const std::string kResult = R"({"type":"result","subtype":"success"})";
// A task started in the background for the toolu_1 call, described as "build".
const std::string kBgStarted =
    sys_line(R"("subtype":"task_started","task_id":"t1","tool_use_id":"toolu_1","description":"build","is_backgrounded":true)");

}  // namespace

// The kind follows the turn. A message start opens thinking, a text block gives writing, a tool
// block gives composing, a finished tool call gives running, a request gives awaiting_permission,
// a tool result goes back to thinking, and a result ends the turn. since is when the kind began,
// and turnStart is when the turn did.
TEST(Activity, Table) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string want;
  };
  // A period that began at 100, in a turn that began at 100, with no background tasks.
  const std::string head100 = R"("since":100,"turnStart":100,"background":[])";
  // The thinking summary collapses runs of white space and trims the ends: "  Let me \n\n think"
  // and " about   it. " give "Let me think about it.". lines counts escaped line breaks in the
  // streamed input, even when the backslash and the n arrive in separate deltas. Progress moves
  // since back to now minus the elapsed time only when that is 2 s or more away: at 22500 with 3 s
  // that would be 19500, only 500 from 20000, so it stays; with 10 s it becomes 12500.
  const Case cases[] = {
      {"idle", {}, "null"},
      {"message start opens a period", {{100, kMessageStart}},
       R"({"kind":"thinking",)" + head100 + R"(,"tokens":0})"},
      {"thinking grows a summary with collapsed white space and a token estimate",
       {{100, kMessageStart},
        {110, kThinkingStart},
        {120, thinking("  Let me \n\n think")},
        {130, thinking(" about   it. ")},
        {140, sys_line(R"("subtype":"thinking_tokens","estimated_tokens":123)")}},
       R"({"kind":"thinking",)" + head100 + R"(,"sum":"Let me think about it.","tokens":123})"},
      {"a new thinking block starts a new summary",
       {{100, kMessageStart}, {120, thinking("first")}, {130, kThinkingStart}, {140, thinking("second")}},
       R"({"kind":"thinking",)" + head100 + R"(,"sum":"second","tokens":0})"},
      {"a token estimate that is not a number is 0",
       {{100, kMessageStart}, {140, sys_line(R"("subtype":"thinking_tokens","estimated_tokens":"9")")}},
       R"({"kind":"thinking",)" + head100 + R"(,"tokens":0})"},
      {"token estimates while writing change nothing",
       {{100, kMessageStart}, {110, kTextStart}, {120, sys_line(R"("subtype":"thinking_tokens","estimated_tokens":50)")}},
       R"({"kind":"writing","since":110,"turnStart":100,"background":[]})"},
      {"composing shows the label and lines while the input streams in",
       {{100, kToolStart}, {110, input_json(R"({"command":"npm te)")}},
       R"({"kind":"composing",)" + head100 + R"(,"tool":"Bash","toolUseId":"toolu_1","label":"npm te","lines":0})"},
      {"the whole input",
       {{100, kToolStart}, {110, input_json(R"({"command":"npm te)")}, {120, input_json(R"(st\nnpm run lint"})")}},
       R"({"kind":"composing",)" + head100 + R"(,"tool":"Bash","toolUseId":"toolu_1","label":"npm test","lines":1})"},
      {"an escaped line break split across two deltas counts once",
       {{100, kToolStart}, {110, input_json(R"({"content":"a\)")}, {120, input_json(R"(nb\nc)")}},
       R"({"kind":"composing",)" + head100 + R"(,"tool":"Bash","toolUseId":"toolu_1","label":"","lines":2})"},
      {"input deltas count only while composing",
       {{100, kMessageStart}, {110, input_json(R"({"command":"x"})")}},
       R"({"kind":"thinking",)" + head100 + R"(,"tokens":0})"},
      {"the finished call runs",
       {{100, kMessageStart}, {110, kToolStart}, {120, input_json(R"({"command":"ls"})")}, {130, kToolCall}},
       R"({"kind":"running","since":130,"turnStart":100,"background":[],"tool":"Bash","label":"List","lines":0,"toolUseId":"toolu_1"})"},
      {"a permission request",
       {{100, kMessageStart}, {130, kToolCall}, {140, kAsk}},
       R"({"kind":"awaiting_permission","since":140,"turnStart":100,"background":[],"tool":"Bash","label":"List","toolUseId":"toolu_1"})"},
      {"the tool result thinks again",
       {{100, kMessageStart}, {130, kToolCall}, {150, kToolResult}},
       R"({"kind":"thinking","since":150,"turnStart":100,"background":[]})"},
      {"progress within 2 s of the kind's start leaves it",
       {{20000, kToolCall}, {22500, progress(3, "toolu_1")}},
       R"({"kind":"running","since":20000,"turnStart":20000,"background":[],"tool":"Bash","label":"List","toolUseId":"toolu_1"})"},
      {"progress moves the start back to the tool's start",
       {{20000, kToolCall}, {22500, progress(10, "toolu_1")}},
       R"({"kind":"running","since":12500,"turnStart":20000,"background":[],"tool":"Bash","label":"List","toolUseId":"toolu_1"})"},
      {"progress of another tool call",
       {{20000, kToolCall}, {22500, progress(10, "toolu_2")}},
       R"({"kind":"running","since":20000,"turnStart":20000,"background":[],"tool":"Bash","label":"List","toolUseId":"toolu_1"})"},
      {"progress while not running", {{20000, kMessageStart}, {22500, progress(10, "toolu_1")}},
       R"({"kind":"thinking","since":20000,"turnStart":20000,"background":[],"tokens":0})"},
      {"a foreground task of the running tool",
       {{100, kMessageStart}, {130, kToolCall},
        {140, sys_line(R"("subtype":"task_started","task_id":"a1","tool_use_id":"toolu_1","description":"Explore the code")")}},
       R"({"kind":"running","since":130,"turnStart":100,"background":[],"tool":"Bash","label":"Explore the code","toolUseId":"toolu_1","taskId":"a1"})"},
      {"a foreground task ends an awaited permission",
       {{100, kMessageStart}, {130, kToolCall}, {140, kAsk},
        {150, sys_line(R"("subtype":"task_started","task_id":"a1","tool_use_id":"","description":"")")}},
       R"({"kind":"running","since":150,"turnStart":100,"background":[],"tool":"Bash","label":"List","toolUseId":"toolu_1","taskId":"a1"})"},
      {"a foreground task of another tool call",
       {{100, kMessageStart}, {130, kToolCall},
        {140, sys_line(R"("subtype":"task_started","task_id":"a1","tool_use_id":"toolu_2","description":"x")")}},
       R"({"kind":"running","since":130,"turnStart":100,"background":[],"tool":"Bash","label":"List","toolUseId":"toolu_1"})"},
      {"its notification takes the task id away",
       {{100, kMessageStart}, {130, kToolCall},
        {140, sys_line(R"("subtype":"task_started","task_id":"a1","tool_use_id":"toolu_1","description":"x")")},
        {150, sys_line(R"("subtype":"task_notification","task_id":"a1","status":"completed")")}},
       R"({"kind":"running","since":130,"turnStart":100,"background":[],"tool":"Bash","label":"x","toolUseId":"toolu_1"})"},
      {"a background command outlives the turn",
       {{100, kMessageStart}, {130, kToolCall}, {140, kBgStarted}, {150, kResult}},
       R"({"kind":null,"since":150,"turnStart":100,"background":[{"id":"t1","toolUseId":"toolu_1","desc":"build","status":"running","at":140}]})"},
      {"a known task gets its tool-use id once and is not added twice",
       {{140, sys_line(R"("subtype":"task_started","task_id":"t1","is_backgrounded":true,"description":"b")")},
        {150, kBgStarted},
        {160, sys_line(R"("subtype":"task_started","task_id":"t1","tool_use_id":"toolu_9","is_backgrounded":1)")}},
       R"({"kind":null,"since":0,"turnStart":0,"background":[{"id":"t1","toolUseId":"toolu_1","desc":"b","status":"running","at":140}]})"},
      {"task statuses",
       {{140, sys_line(R"("subtype":"background_tasks_changed","tasks":[{"task_id":"k"},{"task_id":"s"},{"task_id":"f"},{"task_id":"c"},{"task_id":"r"}])")},
        {150, sys_line(R"("subtype":"task_notification","task_id":"k","status":"killed")")},
        {151, sys_line(R"("subtype":"task_notification","task_id":"s","status":"stopped")")},
        {152, sys_line(R"("subtype":"task_notification","task_id":"f","status":"failed")")},
        {153, sys_line(R"("subtype":"task_notification","task_id":"c","status":"cancelled")")}},
       R"({"kind":null,"since":0,"turnStart":0,"background":[{"id":"k","toolUseId":"","desc":"","status":"stopped","at":150},{"id":"s","toolUseId":"","desc":"","status":"stopped","at":151},{"id":"f","toolUseId":"","desc":"","status":"error","at":152},{"id":"c","toolUseId":"","desc":"","status":"done","at":153},{"id":"r","toolUseId":"","desc":"","status":"running","at":140}]})"},
      {"finished tasks go when a new period starts",
       {{140, sys_line(R"("subtype":"background_tasks_changed","tasks":[{"task_id":"k"},{"task_id":"r"}])")},
        {150, sys_line(R"("subtype":"task_notification","task_id":"k","status":"completed")")},
        {160, kMessageStart}},
       R"({"kind":"thinking","since":160,"turnStart":160,"background":[{"id":"r","toolUseId":"","desc":"","status":"running","at":140}],"tokens":0})"},
      {"the task list: ids as text, the tool-use id from task_started, skipped rows",
       {{130, sys_line(R"("subtype":"task_started","task_id":"t5","tool_use_id":"toolu_5","description":"fg")")},
        {140, sys_line(R"("subtype":"background_tasks_changed","tasks":[{"task_id":"t5","description":"five"},{"task_id":7,"tool_use_id":"toolu_7"},{"task_id":null},{"description":"none"},{"task_id":""},{"task_id":"t5"},"junk"])")}},
       R"({"kind":null,"since":0,"turnStart":0,"background":[{"id":"t5","toolUseId":"toolu_5","desc":"five","status":"running","at":140},{"id":"7","toolUseId":"toolu_7","desc":"","status":"running","at":140}]})"},
      {"the turn ends idle", {{100, kMessageStart}, {110, thinking("x")}, {130, kToolCall}, {150, kResult}}, "null"},
  };
  // A task_started for the running call adds its taskId and takes its description as the label.
  // One for another call is ignored, and its notification removes taskId but keeps the label. In
  // the background list, killed and stopped show as stopped, failed as error and cancelled as
  // done, with at moved to the notification time. A completed task goes when a new period starts.
  // A known task takes a tool-use id only while it has none. A result keeps the background list,
  // and with no task left the view is null.
  for (const auto& c : cases) EXPECT_EQ(view_after(c.steps), c.want) << c.name;
}

// Only a change of kind is urgent, while any change to the record sets dirty.
TEST(Activity, KindChangesAreUrgentAndEveryChangeIsDirty) {
  reducer::Reducer r;
  r.feed(parse(kToolCall), 100);
  EXPECT_TRUE(r.dirty);
  EXPECT_TRUE(r.urgent);
  // The first kind of a turn sets turn_start to that line's time.
  EXPECT_EQ(r.active.turn_start, 100);
  // Both flags are reset by hand, so each later check sees only the effect of the next line.
  r.dirty = r.urgent = false;

  // The same kind again: neither its start nor urgency change, but the record is dirty.
  r.feed(parse(kToolCall), 200);
  EXPECT_TRUE(r.dirty);
  EXPECT_FALSE(r.urgent);
  EXPECT_EQ(r.active.since, 100);
  r.dirty = false;

  // Nothing that changes the record leaves it clean.
  for (const std::string& line : {std::string(R"({"type":"system","subtype":"status","status":"requesting"})"),
                                  progress(1, "toolu_1"), input_json("{}"),
                                  sys_line(R"("subtype":"task_notification","task_id":"nobody")")}) {
    // Requesting with nothing pending, 1 s of progress (inside the 2 s margin), an input delta
    // while not composing and a notification for an unknown task all leave the record as it was.
    r.feed(parse(line), 300);
    EXPECT_FALSE(r.dirty) << line;
  }
  EXPECT_FALSE(r.urgent);

  // set_kind to the current kind still clears the keys that kind does not show.
  r.active.fields.set("tokens", Value(5));
  // With the same kind, there is no urgency. tool stays because running shows it.
  r.set_kind("running", 400);
  EXPECT_FALSE(r.active.fields.get("tokens"));
  EXPECT_TRUE(r.active.fields.get("tool"));
  EXPECT_FALSE(r.urgent);

  // A summary longer than 400 units keeps its first 400; the same text again is no change.
  reducer::Reducer t;
  t.feed(parse(kMessageStart), 1);
  std::string words;
  // Each word is followed by a line feed, a tab and a space, which collapse to one space, so 200
  // words give far more than 400 units.
  for (int i = 0; i < 200; ++i) words += "word\n\t ";
  t.feed(parse(thinking(words)), 2);
  // The expected summary is the collapsed text cut to its first 400 units.
  const std::string want = json::compact(Value(std::string(ledger_write::collapse_spaces(words)).substr(0, 400)));
  EXPECT_EQ(json::compact(*t.active.fields.get("sum")), want);
  t.dirty = false;
  // Once the summary holds 400 units, more thinking adds nothing and leaves the record clean.
  t.feed(parse(thinking("more words")), 3);
  EXPECT_FALSE(t.dirty);
  EXPECT_EQ(json::compact(*t.active.fields.get("sum")), want);
  // clear_sum drops the summary and its text and marks the record dirty.
  t.clear_sum();
  EXPECT_TRUE(t.dirty);
  EXPECT_FALSE(t.active.fields.get("sum"));
  EXPECT_EQ(t.sum_text, "");
}
