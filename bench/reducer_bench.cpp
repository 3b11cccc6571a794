// The output side of a Claude Code session at full speed: a generated stream-JSON output of
// about 50 MB (streamed thinking and replies, tool calls whose inputs stream in as partial
// JSON, large tool results, sub-agent lines, background commands, rate limits, turn ends)
// replayed through the runner's line reading and the reducer, and through the engine's pump
// that applies the updates to a live record. Counters: lines per second, and the "writing"
// and "active" events each pump gives.
#include "engine/sessions.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace {

using json::Value;

// 50 MiB, which is 52,428,800 bytes. turns() stops only after the turn that crosses it, so the
// file ends a little larger.
constexpr std::size_t TARGET_BYTES = 50u << 20;
// One fixed session id for every generated line, for the stream paths and for the live record in
// the engine replay.
const std::string SID = "5e551011-7a1e-4b3c-9d2e-0123456789ab";

// A deterministic generator of stream-JSON output. Each helper appends complete lines to out
// through emit, and lines counts them. The same seed always gives the same file.
class Gen {
 public:
  std::string out;
  std::size_t lines = 0;

  // Appends whole turns until out holds at least bytes.
  void turns(std::size_t bytes) {
    while (out.size() < bytes) turn();
  }

 private:
  // The xorshift state must not be zero, because a zero state would stay zero forever. Any fixed
  // nonzero seed makes the output repeatable.
  std::uint64_t state_ = 0x9E3779B97F4A7C15ull;
  int ids_ = 0;

  // One 64-bit xorshift step with shifts 13, 7 and 17.
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // Returns a value in [0, n) by modulo. n must be above zero.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  // Inclusive on both ends: between(20, 400) yields 20 through 400.
  std::size_t between(std::size_t lo, std::size_t hi) { return lo + below(hi - lo + 1); }

  // Five draws fill the groups with fixed widths, with 4 and 8 as the leading digits of the third
  // and fourth groups. Each call advances the generator five times.
  std::string uuid() {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-8%03x-%012llx", static_cast<unsigned>(next()),
                  static_cast<unsigned>(next() & 0xffff), static_cast<unsigned>(next() & 0xfff),
                  static_cast<unsigned>(next() & 0xfff), static_cast<unsigned long long>(next() & 0xffffffffffffull));
    return buf;
  }
  // Increments ids_, so every tool id is distinct. The Write file names and background task ids
  // reuse the current ids_.
  std::string tool_id() { return "toolu_01" + std::to_string(100000 + ++ids_) + "Xq7Lm2Vb9"; }

  std::string words(std::size_t n) {
    // The pool holds multibyte UTF-8 words, an emoji, quotes and a backslash, so the JSON writer
    // must escape and the piece cutter must respect character boundaries.
    static const char* const pool[] = {"the",     "file",   "function", "returns", "value",  "error",   "test",
                                       "because", "config", "module",   "write",   "update", "should",  "check",
                                       "naïve",   "café",   "résumé",   "😀",      "line",   "\"quoted\"", "path\\to"};
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
      // About one gap in twelve is a newline instead of a space.
      if (i) s += below(12) == 0 ? "\n" : " ";
      s += pool[below(std::size(pool))];
    }
    return s;
  }
  // Adds whole lines until the length reaches bytes, so it can overshoot by up to one line.
  std::string code(std::size_t bytes) {
    std::string s;
    while (s.size() < bytes)
      s += "  const value" + std::to_string(below(1000)) + " = compute(\"" + words(2) + "\", " +
           std::to_string(below(100)) + ");\n";
    return s;
  }

  // Every line gets parent_tool_use_id (null unless a parent is given), the fixed session_id and a
  // fresh uuid, set after the caller's keys. It then goes out as one compact JSON line.
  void emit(Value line, const Value& parent = nullptr) {
    line["parent_tool_use_id"] = parent;
    line["session_id"] = SID;
    line["uuid"] = uuid();
    out += json::compact(line);
    out += '\n';
    ++lines;
  }
  void event(Value ev, const Value& parent = nullptr) { emit(Value{{"type", "stream_event"}, {"event", std::move(ev)}}, parent); }

  // Pieces of a text, cut on character boundaries.
  std::vector<std::string> pieces(const std::string& s, std::size_t lo, std::size_t hi) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < s.size()) {
      // Each cut lands lo to hi bytes ahead. The next line moves it past UTF-8 continuation bytes,
      // so no piece splits a character. With "café" and a cut at byte 4, inside é's two bytes, the
      // end moves to 5.
      std::size_t end = std::min(s.size(), pos + between(lo, hi));
      while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
      out.push_back(s.substr(pos, end - pos));
      pos = end;
    }
    return out;
  }

  // Streams a reply as start, 8–40 byte text deltas and stop, then repeats the whole text in a
  // final assistant message. With a parent set, the lines are attributed to that tool call.
  void text_block(int index, const Value& parent) {
    event({{"type", "content_block_start"}, {"index", index}, {"content_block", {{"type", "text"}, {"text", ""}}}}, parent);
    const std::string text = words(between(20, 400));
    for (const auto& p : pieces(text, 8, 40))
      event({{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "text_delta"}, {"text", p}}}}, parent);
    event({{"type", "content_block_stop"}, {"index", index}}, parent);
    emit({{"type", "assistant"},
          {"message",
           {{"id", "msg_01" + uuid().substr(0, 20)},
            {"type", "message"},
            {"role", "assistant"},
            {"model", "claude-sonnet-4-5-20250929"},
            {"content", Value::array({{{"type", "text"}, {"text", text}}})},
            {"stop_reason", nullptr},
            {"usage", {{"input_tokens", 3}, {"cache_read_input_tokens", 41234}, {"output_tokens", 120}}}}}},
         parent);
  }

  // Streams 40–600 words of thinking at block index 0. A thinking_tokens system line comes before
  // the block's stop event.
  void thinking_block() {
    event({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "thinking"}, {"thinking", ""}}}});
    for (const auto& p : pieces(words(between(40, 600)), 20, 80))
      event({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "thinking_delta"}, {"thinking", p}}}});
    emit({{"type", "system"}, {"subtype", "thinking_tokens"}, {"estimated_tokens", between(50, 4000)}});
    event({{"type", "content_block_stop"}, {"index", 0}});
  }

  // Picks one of six tools with equal odds and returns its input, writing the tool name through
  // name. Write content is 2000–40000 bytes, and Edit strings are 200–3000 bytes each.
  Value tool_input(std::string& name) {
    switch (below(6)) {
      case 0: name = "Bash"; return {{"command", "npm run test -- --grep \"" + words(2) + "\""}, {"description", "Run the tests"}};
      case 1: name = "Read"; return {{"file_path", "/home/dev/project/src/" + words(1) + ".ts"}};
      case 2: name = "Write"; return {{"file_path", "/home/dev/project/src/new_" + std::to_string(ids_) + ".ts"}, {"content", code(between(2000, 40000))}};
      case 3: name = "Edit"; return {{"file_path", "/home/dev/project/src/app.ts"}, {"old_string", code(between(200, 3000))}, {"new_string", code(between(200, 3000))}};
      case 4: name = "Grep"; return {{"pattern", "function\\s+" + words(1)}, {"path", "src"}, {"output_mode", "content"}};
      default: name = "Task"; return {{"description", "Explore the importer"}, {"prompt", words(between(50, 300))}, {"subagent_type", "Explore"}};
    }
  }

  void tool_call(int index, bool background) {
    std::string name;
    Value input = tool_input(name);
    // A background call always becomes a Bash dev-server command with run_in_background set,
    // whatever tool was drawn.
    if (background) {
      name = "Bash";
      input = {{"command", "npm run dev"}, {"description", "Start the dev server"}, {"run_in_background", true}};
    }
    const std::string id = tool_id();
    event({{"type", "content_block_start"},
           {"index", index},
           {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", Value::object()}}}});
    // The compact input is streamed as 20–160 byte partial_json fragments. Cuts respect UTF-8 but
    // can fall inside JSON tokens, so the reader must join the fragments before parsing.
    for (const auto& p : pieces(json::compact(input), 20, 160))
      event({{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "input_json_delta"}, {"partial_json", p}}}});
    event({{"type", "content_block_stop"}, {"index", index}});
    emit({{"type", "assistant"},
          {"message",
           {{"id", "msg_01" + uuid().substr(0, 20)},
            {"role", "assistant"},
            {"model", "claude-sonnet-4-5-20250929"},
            {"content", Value::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}})}}}});
    // The task id reuses the ids_ value from this call's tool id. Half the time a completed
    // notification follows at once.
    if (background) {
      const std::string task = "b" + std::to_string(ids_);
      emit({{"type", "system"}, {"subtype", "task_started"}, {"task_id", task}, {"tool_use_id", id}, {"description", "Start the dev server"}, {"is_backgrounded", true}});
      emit({{"type", "system"}, {"subtype", "background_tasks_changed"}, {"tasks", Value::array({{{"task_id", task}, {"tool_use_id", id}, {"description", "Start the dev server"}}})}});
      if (below(2)) emit({{"type", "system"}, {"subtype", "task_notification"}, {"task_id", task}, {"status", "completed"}});
    }
    // Zero to three progress lines, with elapsed times of 5, 10 and 15 seconds.
    for (std::size_t s = 1, n = below(4); s <= n; ++s)
      emit({{"type", "tool_progress"}, {"tool_use_id", id}, {"tool_name", name}, {"elapsed_time_seconds", s * 5}, {"parent_tool_use_id", id}});
    // A Task call adds one to three sub-agent replies before its result.
    if (name == "Task")
      for (int i = 0, n = static_cast<int>(between(1, 3)); i < n; ++i) text_block(0, id);
    // Read results are 1000–30000 bytes of code. Other tools return 5–800 words.
    const std::string result = name == "Read" ? code(between(1000, 30000)) : words(between(5, 800));
    // The result text appears twice, in the message content and in tool_use_result.stdout, so
    // large results count double toward the file size.
    emit({{"type", "user"},
          {"message", {{"role", "user"}, {"content", Value::array({{{"tool_use_id", id}, {"type", "tool_result"}, {"content", result}, {"is_error", false}}})}}},
          {"tool_use_result", {{"stdout", result}, {"stderr", ""}, {"interrupted", false}}}});
  }

  // One turn: a requesting status, then 1–6 steps. Every step but the last ends in a tool call,
  // one in ten of them in the background, so the final step holds only thinking or text. A
  // rate-limit line follows in one turn in five, then the result line.
  void turn() {
    emit({{"type", "system"}, {"subtype", "status"}, {"status", "requesting"}});
    for (std::size_t step = 0, steps = between(1, 6); step < steps; ++step) {
      event({{"type", "message_start"}, {"message", {{"model", "claude-sonnet-4-5-20250929"}, {"role", "assistant"}}}});
      if (below(2)) thinking_block();
      if (below(3)) text_block(1, nullptr);
      if (step + 1 < steps) tool_call(2, below(10) == 0);
      event({{"type", "message_delta"}, {"delta", {{"stop_reason", "tool_use"}}}, {"usage", {{"output_tokens", 321}}}});
      event({{"type", "message_stop"}});
    }
    if (below(5) == 0)
      emit({{"type", "rate_limit_event"},
            {"rate_limit_info", {{"status", "allowed"}, {"unifiedWindows", {{"five_hour", {{"utilization", 0.25}, {"resetsAt", 1765000000}}}}}}}});
    // The result line's figures are fixed. Only the line's position and uuid change from turn to
    // turn.
    emit({{"type", "result"},
          {"subtype", "success"},
          {"is_error", false},
          {"duration_ms", 48213},
          {"num_turns", 4},
          {"result", "Done."},
          {"total_cost_usd", 0.1834},
          {"usage", {{"input_tokens", 12}, {"output_tokens", 2048}}},
          {"modelUsage", {{"claude-sonnet-4-5-20250929", {{"outputTokens", 2048}, {"contextWindow", 200000}}}, {"claude-haiku-4-5", {{"outputTokens", 80}, {"contextWindow", 200000}}}}}});
  }
};

struct Output {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tev-reducer-bench-" + std::to_string(::getpid()));
  std::string path;
  std::size_t bytes = 0, lines = 0;

  // Generates the output once and writes it byte for byte to the out path that stream_paths gives
  // for SID inside dir, after creating dir/stream.
  Output() {
    std::filesystem::create_directories(dir / "stream");
    Gen g;
    g.turns(TARGET_BYTES);
    path = streams::stream_paths(dir.string(), SID).out;
    std::ofstream(path, std::ios::binary) << g.out;
    bytes = g.out.size();
    lines = g.lines;
  }
  ~Output() { std::filesystem::remove_all(dir); }
};

// A function-local static: the 50 MB file is generated on first use, shared by both replays, and
// removed at exit.
const Output& output() {
  static const Output o;
  return o;
}

struct PumpCounts {
  std::size_t pumps = 0, writing = 0, active = 0, max_writing = 0, max_active = 0, streaming_only_over_one = 0;

  // Per pump, w counts updates carrying text and a counts updates whose active entry changes.
  // only_streaming turns false on any final text, or on an update with no text whose active entry
  // stays.
  void add(const std::vector<reducer::Update>& updates) {
    std::size_t w = 0, a = 0;
    bool only_streaming = true;
    for (const auto& u : updates) {
      if (u.text) ++w;
      if (!u.active.keeps()) ++a;
      if (u.text && u.text->final) only_streaming = false;
      if (!u.text && u.active.keeps()) only_streaming = false;
    }
    ++pumps;
    writing += w;
    active += a;
    max_writing = std::max(max_writing, w);
    max_active = std::max(max_active, a);
    // Counts pumps that stayed only_streaming yet produced more than one writing update.
    if (only_streaming && w > 1) ++streaming_only_over_one;
  }
  void report(benchmark::State& state) const {
    state.counters["pumps"] = static_cast<double>(pumps);
    state.counters["writing_per_pump_max"] = static_cast<double>(max_writing);
    // The mean is guarded against zero pumps.
    state.counters["writing_per_pump_mean"] = pumps ? static_cast<double>(writing) / static_cast<double>(pumps) : 0;
    state.counters["active_per_pump_max"] = static_cast<double>(max_active);
    state.counters["streaming_pumps_over_one_writing"] = static_cast<double>(streaming_only_over_one);
  }
};

// The runner reads the whole output in its bounded chunks and folds every line.
void BM_RunnerReplay(benchmark::State& state) {
  const Output& o = output();
  PumpCounts counts;
  for (auto _ : state) {
    // A new Run each iteration, so every replay reads the file from the start with no state left
    // over.
    streams::Run run(SID, ::getpid(), streams::stream_paths(o.dir.string(), SID), 0, streams::Agent::claude(), false);
    PumpCounts c;
    // pump runs at least once, then repeats until the run's offset reaches the file size.
    do c.add(run.pump());
    while (run.offset < o.bytes);
    // All iterations read the same input, so only the last iteration's counts are kept.
    counts = c;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * o.lines));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * o.bytes));
  state.counters["lines"] = static_cast<double>(o.lines);
  counts.report(state);
}
// Three fixed iterations, each a full 50 MB replay, measured in wall time.
BENCHMARK(BM_RunnerReplay)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same through the engine: every update applied to a live record, its numbered events
// and live.json snapshots, "writing" and "active" events sent to one web client.
void BM_EnginePumpReplay(benchmark::State& state) {
  const Output& o = output();
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh engine with one stream record and one run is built each iteration, with timing
    // paused.
    sessions::Engine e = sessions::make_engine(o.dir.string(), (o.dir / "hooks.json").string());
    live::Obj s;
    s.set("key", "repo-1:" + SID.substr(0, 8));
    s.set("sessionId", SID);
    s.set("via", "stream");
    s.set("state", "awaiting_input");
    e.live.sessions.push_back(s);
    e.runs.emplace_back(SID, ::getpid(), streams::stream_paths(o.dir.string(), SID), 0, streams::Agent::claude(), false);
    auto box = std::make_shared<ws::Outbox>(std::size_t{1} << 34);
    // The subscriber is added with since 0 before timing resumes, so every event of the replay is
    // sent into its box.
    e.live.subscribe(0, box);
    state.ResumeTiming();
    while (e.runs[0].offset < o.bytes) e.pump_at(0);
    // The final flush and reading e.live.seq are left out of the timing. The events counter keeps
    // the last iteration's value.
    state.PauseTiming();
    e.live.flush();
    state.counters["events"] = static_cast<double>(e.live.seq);
    state.ResumeTiming();
  }
  // Items and bytes are per iteration times the file's line and byte counts, giving lines and
  // bytes per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * o.lines));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * o.bytes));
}
BENCHMARK(BM_EnginePumpReplay)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
