// The output reducer's turn-state and streaming-text lines, the turn summary and the
// re-attach offset.
#include "engine/reducer.hpp"

#include <gtest/gtest.h>

namespace {

using json::Value;

Value parse(const std::string& text) { return *json::parse(text); }

TEST(LastTurnOffset, Table) {
  const std::string init = R"({"type":"system","subtype":"init"})" "\n";
  const std::string res = R"({"type":"result","subtype":"success"})" "\n";
  const std::string text = R"({"type":"assistant"})" "\n";
  struct Case {
    const char* name;
    std::string data;
    std::uint64_t want;
  };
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
  for (const auto& c : cases) EXPECT_EQ(reducer::last_turn_offset(c.data), c.want) << c.name;
}

TEST(Reducer, TurnStateAndStreamingText) {
  reducer::Reducer r;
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
  auto d2 = r.feed(parse(R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"ho"}}})"), 2);
  EXPECT_EQ(d2->text->text, "Echo");
  auto stop = r.feed(parse(R"({"type":"stream_event","event":{"type":"content_block_stop"}})"), 3);
  ASSERT_TRUE(stop && stop->text);
  EXPECT_EQ(stop->text->text, "Echo");
  EXPECT_TRUE(stop->text->final);
  // A stop with no text block open (a tool or thinking block) changes nothing.
  EXPECT_FALSE(r.feed(parse(R"({"type":"stream_event","event":{"type":"content_block_stop"}})"), 3));
  auto start = r.feed(parse(R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"text"}}})"), 4);
  ASSERT_TRUE(start && start->text);
  EXPECT_EQ(start->text->text, "");
  EXPECT_FALSE(start->text->final);
  EXPECT_FALSE(r.feed(parse(R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"thinking"}}})"), 4));

  r.perm = reducer::Perm{.id = "p1"};
  EXPECT_EQ(r.feed(parse(R"({"type":"system","subtype":"status","status":"requesting"})"), 5)->state,
            "awaiting_permission");
  auto result = r.feed(parse(R"({"type":"result","subtype":"success","total_cost_usd":0.5})"), 6);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->state, "awaiting_input");
  EXPECT_EQ(result->tool, "");
  EXPECT_TRUE(result->permission.clears());
  ASSERT_TRUE(result->text);
  EXPECT_EQ(result->text->text, "");
  EXPECT_TRUE(result->text->final);
  EXPECT_EQ(json::compact(*result->result), R"({"subtype":"success","usd":0.5,"ctxMax":null,"model":""})");
  EXPECT_FALSE(r.perm);
  EXPECT_FALSE(r.in_text);
  EXPECT_EQ(r.text, "");
}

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
