// Fake `claude` (Claude Code) for tests: a native program that the harness puts first on
// PATH under the exact name "claude".
//
// Modes, chosen by argv:
//   --version                        prints the version line, exit 0
//   --no-session-persistence         model-list mode: answers the "initialize" control request
//                                    on stdin; exits on stdin EOF (records key "claude-models")
//   --input-format stream-json       stream session (--session-id SID or --resume SID): reads
//                                    stream-JSON lines from stdin, never exits on EOF
//   -p without --input-format        print mode: prints "Echo: " + the last argument, exit 0
//   anything else                    terminal mode: writes <config>/sessions/<pid>.json with
//                                    {"pid","sessionId","cwd","startedAt"} and sleeps
// <config> is ${CLAUDE_CONFIG_DIR:-$HOME/.claude}.
//
// Files under $HOME/.fake-agents: scenario.json (switches below), inject/<sid>.jsonl (lines
// copied to stdout, polled every 20 ms; the terminal mode uses the same key), and
// record/<sid or mode>/<n>/ (argv.json, env.json, cwd, pid, start, in.jsonl, signals,
// hooks.jsonl, children). Record keys of the other modes: "claude-version", "claude-models",
// "claude-print", and "claude-terminal" for a terminal start without a session id.
//
// scenario.json switches (looked up in sessions.<sid>, then "claude", then the top level):
//   version               text of the --version line (default "2.1.0 (Claude Code)")
//   models                array answered as "models" (model list and "initialize")
//   models_request_id     answer the model list under this request_id instead
//   models_response_null  answer with "response": null
//   models_silent         never answer the model list
//   models_noise          write a non-JSON line and a blank line before the answer
//   models_gate           a file path: answer the model list only once that file exists
//                         (polled every 20 ms), so tests can hold a read open
//   models_linger         keep running after stdin EOF (until a signal ends the fake)
//   ignore_sigterm        record SIGTERM but keep running (read once, at start)
//   stderr_then_exit      at start write one stderr line and exit 1: true, a text, or
//                         {"text":T,"after_ms":N}
//   hooks                 run the --settings hooks: SessionStart at start, UserPromptSubmit and
//                         Stop around each turn, PreToolUse/PostToolUse around tools
//   event_ms              pause in ms before every event of a turn (default 0)
//   model                 model name in turn lines (default: --model, set_model, else "fake-model")
//   cost_usd              total_cost_usd of a result (default 0.0012)
//   context_window        modelUsage contextWindow (default 200000)
//   control               {"<subtype>": SW} per control request subtype, SW being "success",
//                         "error", "never", or {"answer":"success"|"error"|"never",
//                         "error":"nope", "delay_ms":N, "response":{…}}. "error" answers with the
//                         error text and does nothing else; "never" does the work but answers
//                         nothing; "response" replaces the success response.
//
// Trigger prefixes of a user message (the default is an echo turn):
//   @slow <ms> …   pause <ms> before each event, then read the rest for another trigger
//   @ask [Tool] [json]  can_use_tool request (default Bash {"command":"rm -rf build",…}),
//                  waits for its control_response; reply "Permission allowed" or
//                  "Permission denied: <message>"
//   @askq          AskUserQuestion request; reply "Answers: <updatedInput.answers as JSON>"
//   @tool          streamed Bash tool call, tool_progress, tool_result, then the echo
//   @think         thinking block and thinking_tokens, then the echo
//   @bg [ms]       background task t<N> (task_started, background_tasks_changed); after [ms]
//                  a task_notification "completed"
//   @crash         writes to stderr mid-turn and exits 1
//   @rate          rate_limit_event, then the echo
// Control requests: interrupt (ends a running turn with result error_during_execution),
// get_task_output, background_tasks, stop_task (task_notification "killed"),
// cancel_async_message ({"cancelled":true} when the message was still queued),
// set_permission_mode, set_model, apply_flag_settings, initialize.
// Meta directives in inject files or stdin: raw, stderr, sleep, exit, spawn, hook
// ({"fake":"hook","event":E,"body":{…}} runs hook E with the body merged over the defaults).

#include "fake_common.hpp"

#include <condition_variable>
#include <deque>

namespace {

using fake::json;

using fake::Args;

// Built-in model list used whenever the scenario gives no "models" array; only the second and
// third entries carry resolvedModel, and the third has no supportedEffortLevels, so tests see both
// shapes.
json default_models() {
  return json::parse(R"([
    {"value":"default","displayName":"Default","description":"Recommended","supportedEffortLevels":["low","medium","high"]},
    {"value":"opus","displayName":"Opus","resolvedModel":"claude-opus-9","supportedEffortLevels":["low","high"]},
    {"value":"haiku","displayName":"Haiku","resolvedModel":"claude-haiku-9"}
  ])");
}

// Any non-array "models" value (missing, null, an object) falls back to the defaults, while an
// empty array is kept and answered as an empty list.
json models_of(const fake::Scenario& sc) {
  json m = sc.get("models");
  return m.is_array() ? m : default_models();
}

// An empty CLAUDE_CONFIG_DIR counts as unset, so the default under $HOME is used.
std::string config_dir() {
  const char* c = std::getenv("CLAUDE_CONFIG_DIR");
  return c && *c ? std::string(c) : fake::home_dir() + "/.claude";
}

// Replaces every byte that is not an ASCII letter or digit with '-', one for one, so the length
// never changes; for example "/home/a.b" becomes "-home-a-b". Multi-byte UTF-8 characters turn
// into several dashes.
std::string project_folder(const std::string& cwd) {
  std::string out = cwd;
  for (char& ch : out) {
    bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (!keep) ch = '-';
  }
  return out;
}

// Yields an empty string when getcwd fails, which includes paths longer than the 4096-byte buffer.
std::string current_dir() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// Strips only spaces, tabs and newlines; a leading '\r' stays.
std::string trim_left(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
  return s.substr(i);
}

// ---------------------------------------------------------------------------------------
// Hooks through the --settings file.

struct Hooks {
  // settings is the --settings path; sc and rec must point at live objects before run is called,
  // which setup_session arranges.
  std::string settings, sid, transcript, cwd;
  fake::Scenario* sc = nullptr;
  fake::Record* rec = nullptr;

  // Runs the hook command for one event and returns its stdout. It returns "" without running
  // anything when the hooks switch is off, no settings path was given, the file is unreadable or
  // not JSON, or no command is found. Only the first matcher's first hook is used. Every run is
  // recorded with time, event, body, exit status and stdout.
  std::string run(const std::string& event, const json& extra) const {
    if (!sc->on("hooks") || settings.empty()) return "";
    auto text = fake::read_file(settings);
    auto doc = text ? fake::parse(*text) : std::nullopt;
    std::string cmd;
    try {
      // Any missing key, out-of-range index or non-string command makes at() or get() throw; the
      // catch turns that into "no hook".
      if (doc) cmd = (*doc).at("hooks").at(event).at(0).at("hooks").at(0).at("command").get<std::string>();
    } catch (...) {
      cmd.clear();
    }
    if (cmd.empty()) return "";
    json body = json::object();
    body["session_id"] = sid;
    body["transcript_path"] = transcript;
    body["cwd"] = cwd;
    body["hook_event_name"] = event;
    // Keys in extra replace the default keys, so an extra {"cwd":"x"} overrides the session cwd in
    // the body.
    if (extra.is_object())
      for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
    // The JSON body goes to the command's stdin, and the command runs in the session cwd.
    auto r = fake::run_sh(cmd, cwd, fake::dump(body));
    json entry = json::object();
    entry["t"] = fake::now_ms();
    entry["event"] = event;
    entry["body"] = body;
    entry["status"] = r.status;
    entry["stdout"] = r.out;
    rec->hook(entry);
    return r.out;
  }
};

// ---------------------------------------------------------------------------------------
// Stream session.

struct Pending {
  // Text is the concatenated text of the user message; uuid is the message's own uuid, possibly
  // empty, and is what cancel_async_message matches against.
  std::string text;
  std::string uuid;
};

// id is "t<N>" from the shared counter; tool_use_id is the tool call that started the task.
struct Task {
  std::string id, tool_use_id, description;
};

// Thrown from TurnCtx to abandon the rest of a turn once the interrupt generation has moved.
struct Interrupted {};

// State shared by the stdin reader, the turn worker, the inject thread, delayed control answers
// and task timers. m guards the queue, running, interrupts, the permission fields, tasks,
// model_override, seq and the writes of perm_mode and effort. The single cv signals queue
// arrivals, interrupts and permission answers alike, so every wait uses a predicate.
struct Session {
  std::string sid, cwd, transcript, cli_model, effort, perm_mode;
  bool resume = false;
  // Starts without a session id; setup_session calls set_sid so lookups under sessions.<sid> work
  // afterwards.
  fake::Scenario sc{"claude", ""};
  fake::Out out;
  fake::Record rec;
  Hooks hooks;

  std::mutex m;
  std::condition_variable cv;
  std::deque<Pending> queue;
  // True only while the worker is inside run_turn; an interrupt request counts only then.
  bool running = false;
  // Generation counter: a turn captures its value at start and treats any later change as its
  // interruption.
  std::uint64_t interrupts = 0;
  // Request id of the one outstanding can_use_tool request; on_response ignores answers to any
  // other id.
  std::string perm_id;
  std::optional<json> perm_answer;
  std::vector<Task> tasks;
  std::string model_override;
  // One counter feeds task, tool-use and permission ids, so numbers never repeat across kinds; for
  // example an @ask turn yields toolu_1 and then perm-2.
  int seq = 0;

  // Precedence: scenario "model", then set_model, then --model, then "fake-model". The scenario is
  // read before the lock is taken.
  std::string model() {
    std::string m = sc.str("model", "");
    if (!m.empty()) return m;
    std::lock_guard<std::mutex> lock(this->m);
    if (!model_override.empty()) return model_override;
    return cli_model.empty() ? "fake-model" : cli_model;
  }

  // Locks m itself, so callers must not already hold it; the first call returns 1.
  int next_id() {
    std::lock_guard<std::mutex> lock(m);
    return ++seq;
  }

  // Caller must hold m; the snapshot lists every task still running, in start order.
  json tasks_changed_locked() const {
    json list = json::array();
    for (const auto& t : tasks) list.push_back({{"task_id", t.id}, {"tool_use_id", t.tool_use_id}, {"description", t.description}});
    return {{"type", "system"}, {"subtype", "background_tasks_changed"}, {"tasks", list}, {"session_id", sid}};
  }

  // The id is taken before locking because next_id locks the same non-recursive mutex. Both lines
  // are written after the lock is released. A complete_after of zero or less leaves the task
  // running until stop_task ends it.
  void start_task(const std::string& tool_use_id, const std::string& description, std::int64_t complete_after) {
    std::string id = "t" + std::to_string(next_id());
    json changed;
    {
      std::lock_guard<std::mutex> lock(m);
      tasks.push_back({id, tool_use_id, description});
      changed = tasks_changed_locked();
    }
    out.line(json{{"type", "system"},
                  {"subtype", "task_started"},
                  {"task_id", id},
                  {"tool_use_id", tool_use_id},
                  {"description", description},
                  {"is_backgrounded", true},
                  {"session_id", sid}});
    out.line(changed);
    if (complete_after > 0)
      std::thread([this, id, complete_after] {
        fake::sleep_ms(complete_after);
        end_task(id, "completed");
      }).detach();
  }

  // An unknown or already-ended id writes nothing, so a timer that fires after stop_task stays
  // silent.
  void end_task(const std::string& id, const std::string& status) {
    json changed;
    {
      std::lock_guard<std::mutex> lock(m);
      bool found = false;
      for (auto it = tasks.begin(); it != tasks.end(); ++it)
        if (it->id == id) {
          tasks.erase(it);
          found = true;
          break;
        }
      // Returning here also skips the notification line, not just the list update.
      if (!found) return;
      changed = tasks_changed_locked();
    }
    out.line(json{{"type", "system"},
                  {"subtype", "task_notification"},
                  {"task_id", id},
                  {"status", status},
                  {"summary", "Task " + id + " " + status},
                  {"session_id", sid}});
    out.line(changed);
  }

  // Without a session id there is no transcript path and nothing is written; the directory is
  // created on every call.
  void transcript_line(const json& line) {
    if (transcript.empty()) return;
    fake::mkdirs(fake::dirname_of(transcript));
    fake::append_file(transcript, fake::dump(line) + "\n");
  }
};

// Global so the detached threads that capture the session by reference never outlive it.
Session g_session;

// One turn's writer: pauses, slow mode and interruption are checked before every event.
class TurnCtx {
 public:
  // gen is the interrupts value read when the turn started; slow is the pause in ms before each
  // event, 0 for none.
  TurnCtx(Session& s, std::uint64_t gen, std::int64_t slow) : s_(s), gen_(gen), slow_(slow) {}

  // Order per event: honor the global pause, wait out the slow delay, then check the generation.
  // The slow wait ends early as soon as an interrupt arrives, and the throw happens before
  // writing, so no turn line appears after an interrupt. The line itself is written outside the
  // lock.
  void emit(const json& line) {
    fake::honor_pause();
    {
      std::unique_lock<std::mutex> lock(s_.m);
      if (slow_ > 0) s_.cv.wait_for(lock, std::chrono::milliseconds(slow_), [&] { return s_.interrupts != gen_; });
      if (s_.interrupts != gen_) throw Interrupted{};
    }
    s_.out.line(line);
  }

  json stream(const json& event) {
    return {{"type", "stream_event"}, {"event", event}, {"parent_tool_use_id", nullptr}, {"session_id", s_.sid}};
  }

  // Writes the permission request and waits for its answer (the decision object).
  json ask(const std::string& tool, const json& input, const std::string& tool_use_id) {
    // The answer slot is cleared before the request goes out so an earlier decision cannot be
    // taken for this one.
    std::string id = "perm-" + std::to_string(s_.next_id());
    {
      std::lock_guard<std::mutex> lock(s_.m);
      s_.perm_id = id;
      s_.perm_answer.reset();
    }
    emit({{"type", "control_request"},
          {"request_id", id},
          {"request", {{"subtype", "can_use_tool"}, {"tool_name", tool}, {"input", input}, {"tool_use_id", tool_use_id}}}});
    std::unique_lock<std::mutex> lock(s_.m);
    // No timeout: only on_response or an interrupt wakes this wait.
    s_.cv.wait(lock, [&] { return s_.perm_answer.has_value() || s_.interrupts != gen_; });
    // Cleared on both outcomes, so a response arriving after an interrupt is ignored.
    s_.perm_id.clear();
    if (!s_.perm_answer) throw Interrupted{};
    json a = *s_.perm_answer;
    s_.perm_answer.reset();
    return a;
  }

  // The streamed start block carries an empty input; the full input appears only in the assistant
  // message.
  void tool_call(const std::string& id, const std::string& name, const json& input) {
    emit(stream({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", json::object()}}}}));
    emit(stream({{"type", "content_block_stop"}, {"index", 0}}));
    emit({{"type", "assistant"},
          {"message", {{"model", s_.model()}, {"role", "assistant"}, {"content", json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}})}}},
          {"parent_tool_use_id", nullptr},
          {"session_id", s_.sid}});
  }

  void tool_result(const std::string& id, const std::string& content, bool is_error) {
    json block = {{"type", "tool_result"}, {"tool_use_id", id}, {"content", content}};
    if (is_error) block["is_error"] = true;
    emit({{"type", "user"},
          {"message", {{"role", "user"}, {"content", json::array({block})}}},
          {"parent_tool_use_id", nullptr},
          {"session_id", s_.sid}});
  }

  // message_start, a text block in three deltas, the assistant message and the result.
  void reply(const std::string& text, std::int64_t started) {
    emit(stream({{"type", "message_start"}, {"message", {{"model", s_.model()}, {"role", "assistant"}}}}));
    emit(stream({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}));
    // The text is split into three pieces by fake::split_text and each piece is sent as its own
    // delta.
    for (const auto& piece : fake::split_text(text, 3))
      emit(stream({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", piece}}}}));
    emit(stream({{"type", "content_block_stop"}, {"index", 0}}));
    // Fixed token counts; the same numbers are repeated in modelUsage below.
    json usage = {{"input_tokens", 10}, {"output_tokens", 5}};
    std::string model = s_.model();
    emit({{"type", "assistant"},
          {"message", {{"model", model}, {"role", "assistant"}, {"content", json::array({{{"type", "text"}, {"text", text}}})}, {"usage", usage}}},
          {"parent_tool_use_id", nullptr},
          {"session_id", s_.sid}});
    // The transcript entry is written between the assistant message and the result, so it exists
    // even if an interrupt stops the result line.
    s_.transcript_line({{"type", "assistant"},
                        {"sessionId", s_.sid},
                        {"cwd", s_.cwd},
                        {"uuid", fake::random_uuid()},
                        {"message", {{"role", "assistant"}, {"model", model}, {"content", json::array({{{"type", "text"}, {"text", text}}})}, {"usage", usage}}},
                        {"timestamp", fake::iso_ms(fake::now_ms())}});
    // A cost_usd that is not a number is ignored and the default stays.
    double cost = 0.0012;
    json c = s_.sc.get("cost_usd");
    if (c.is_number()) cost = c.get<double>();
    // duration_ms counts from the start of the turn, so hook runs, slow pauses and permission
    // waits are included.
    emit({{"type", "result"},
          {"subtype", "success"},
          {"is_error", false},
          {"duration_ms", fake::now_ms() - started},
          {"num_turns", 1},
          {"result", text},
          {"session_id", s_.sid},
          {"total_cost_usd", cost},
          {"usage", usage},
          {"modelUsage", {{model, {{"inputTokens", 10}, {"outputTokens", 5}, {"costUSD", cost}, {"contextWindow", s_.sc.num("context_window", 200000)}}}}}});
  }

 private:
  Session& s_;
  std::uint64_t gen_;
  std::int64_t slow_;
};

// Splits at the first space, tab or newline after trimming and trims the rest; "  @slow 50 hi"
// gives "@slow" with rest "50 hi". Empty or blank input gives an empty word.
std::string first_word(const std::string& s, std::string* rest) {
  std::string t = trim_left(s);
  std::size_t end = t.find_first_of(" \t\n");
  if (end == std::string::npos) end = t.size();
  if (rest) *rest = trim_left(t.substr(end));
  return t.substr(0, end);
}

// Runs one queued user message from trigger parsing to the Stop hook. Only the first word after
// any @slow prefixes selects the kind of turn; everything unrecognised becomes an echo.
void run_turn(Session& s, const Pending& p, std::uint64_t gen) {
  std::int64_t started = fake::now_ms();
  std::int64_t slow = s.sc.num("event_ms", 0);
  std::string rest = p.text, args;
  std::string word = first_word(rest, &args);
  // Repeated prefixes are allowed and the last wins: "@slow 50 @slow 10 @tool" ends with slow 10
  // and word "@tool". A non-numeric value parses as 0, which turns pausing off even when event_ms
  // is set.
  while (word == "@slow") {
    std::string after;
    std::string num = first_word(args, &after);
    slow = std::atoll(num.c_str());
    rest = after;
    word = first_word(rest, &args);
  }

  // Runs before any turn output; the hook's stdout is not used, and the prompt is the full text
  // including any prefixes.
  s.hooks.run("UserPromptSubmit", {{"prompt", p.text}});
  s.transcript_line({{"type", "user"},
                     {"sessionId", s.sid},
                     {"cwd", s.cwd},
                     {"uuid", p.uuid.empty() ? fake::random_uuid() : p.uuid},
                     {"message", {{"role", "user"}, {"content", p.text}}},
                     {"timestamp", fake::iso_ms(started)}});

  TurnCtx t(s, gen, slow);
  // Uses the original text, so "@slow 5 hi" echoes "Echo: @slow 5 hi".
  std::string echo = "Echo: " + p.text;
  try {
    // Every turn opens with this status line, and any emit from here on may end the turn by
    // interruption.
    t.emit({{"type", "system"}, {"subtype", "status"}, {"status", "requesting"}, {"session_id", s.sid}});
    if (word == "@rate") {
      t.emit({{"type", "rate_limit_event"},
              {"rate_limit_info",
               {{"status", "allowed"},
                {"unifiedWindows",
                 {{"seven_day", {{"utilization", 0.42}, {"resetsAt", 1765000000}}},
                  {"five_hour", {{"utilization", 0.1}, {"resetsAt", 1764990000}}}}}}},
              {"session_id", s.sid}});
      t.reply(echo, started);
    } else if (word == "@crash") {
      t.emit(t.stream({{"type", "message_start"}, {"message", {{"model", s.model()}, {"role", "assistant"}}}}));
      // _exit skips the result line, the Stop hook and all destructors, so the client sees only
      // the stderr text and exit status 1.
      fake::err_line("fake claude: crashed during the turn");
      ::_exit(1);
    } else if (word == "@think") {
      t.emit(t.stream({{"type", "message_start"}, {"message", {{"model", s.model()}, {"role", "assistant"}}}}));
      t.emit(t.stream({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "thinking"}, {"thinking", ""}}}}));
      t.emit(t.stream({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "thinking_delta"}, {"thinking", "Let me think"}}}}));
      t.emit(t.stream({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "thinking_delta"}, {"thinking", " about it."}}}}));
      t.emit({{"type", "system"}, {"subtype", "thinking_tokens"}, {"estimated_tokens", 123}, {"session_id", s.sid}});
      t.emit(t.stream({{"type", "content_block_stop"}, {"index", 0}}));
      t.reply(echo, started);
    } else if (word == "@tool") {
      // The tool id comes from the shared counter, so it differs from any task or permission
      // number.
      std::string id = "toolu_" + std::to_string(s.next_id());
      json input = {{"command", "ls \"a b\""}, {"description", "List"}};
      t.emit(t.stream({{"type", "message_start"}, {"message", {{"model", s.model()}, {"role", "assistant"}}}}));
      t.emit(t.stream({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", "Bash"}, {"input", json::object()}}}}));
      // The second piece ends inside the escape \" so a label reader sees a cut escape.
      for (const char* piece : {R"({"command":"ls \)", R"("a b\"","descr)", R"(iption":"List"})"})
        t.emit(t.stream({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}}));
      t.emit(t.stream({{"type", "content_block_stop"}, {"index", 0}}));
      t.emit({{"type", "assistant"},
              {"message", {{"model", s.model()}, {"role", "assistant"}, {"content", json::array({{{"type", "tool_use"}, {"id", id}, {"name", "Bash"}, {"input", input}}})}}},
              {"parent_tool_use_id", nullptr},
              {"session_id", s.sid}});
      // Hook runs are not interruption points; an interrupt takes effect at the next emit.
      s.hooks.run("PreToolUse", {{"tool_name", "Bash"}, {"tool_input", input}, {"tool_use_id", id}});
      t.emit({{"type", "tool_progress"}, {"tool_use_id", id}, {"tool_name", "Bash"}, {"elapsed_time_seconds", 10}, {"parent_tool_use_id", id}, {"session_id", s.sid}});
      s.hooks.run("PostToolUse", {{"tool_name", "Bash"}, {"tool_input", input}, {"tool_use_id", id}, {"tool_response", "a b"}});
      t.tool_result(id, "a b", false);
      t.reply(echo, started);
    } else if (word == "@bg") {
      std::string id = "toolu_" + std::to_string(s.next_id());
      json input = {{"command", "npm run build"}, {"description", "build"}, {"run_in_background", true}};
      t.emit(t.stream({{"type", "message_start"}, {"message", {{"model", s.model()}, {"role", "assistant"}}}}));
      t.tool_call(id, "Bash", input);
      // The first word after @bg is the completion delay; when missing or non-numeric it is 0 and
      // the task never completes by itself. The task outlives the turn.
      s.start_task(id, "build", std::atoll(first_word(args, nullptr).c_str()));
      t.tool_result(id, "Command running in background", false);
      t.reply(echo, started);
    } else if (word == "@ask" || word == "@askq") {
      std::string tool = "Bash";
      json input = {{"command", "rm -rf build"}, {"description", "Remove build"}};
      if (word == "@askq") {
        tool = "AskUserQuestion";
        input = json::parse(R"({"questions":[{"question":"Which colour?","header":"Colour","options":[
          {"label":"Red","description":"Warm"},{"label":"Blue","description":"Cool"}],"multiSelect":false}]})");
      } else {
        std::string a = trim_left(args);
        if (!a.empty() && a[0] != '{') tool = first_word(a, &a);
        if (!a.empty()) {
          auto j = fake::parse(a);
          if (j) input = *j;
        }
      }
      std::string id = "toolu_" + std::to_string(s.next_id());
      t.emit(t.stream({{"type", "message_start"}, {"message", {{"model", s.model()}, {"role", "assistant"}}}}));
      t.tool_call(id, tool, input);
      s.hooks.run("PreToolUse", {{"tool_name", tool}, {"tool_input", input}, {"tool_use_id", id}});
      // Throws Interrupted if an interrupt arrives while waiting, which skips the tool result and
      // the reply.
      json answer = t.ask(tool, input, id);
      // Any behavior other than "allow", including a missing one, counts as a denial.
      bool allow = fake::text_of(answer, "behavior") == "allow";
      std::string text;
      if (allow) {
        // updatedInput, when present, replaces the input both for the PostToolUse hook and for the
        // @askq answers.
        json used = answer.contains("updatedInput") ? answer["updatedInput"] : input;
        if (word == "@askq") {
          // Missing answers are reported as null, giving "Answers: null".
          json answers = used.is_object() && used.contains("answers") ? used["answers"] : json(nullptr);
          text = "Answers: " + fake::dump(answers);
        } else {
          text = "Permission allowed";
        }
        s.hooks.run("PostToolUse", {{"tool_name", tool}, {"tool_input", used}, {"tool_use_id", id}, {"tool_response", "done"}});
        t.tool_result(id, "done", false);
      } else {
        // A decision without a message yields "Permission denied: " and an empty error result.
        std::string msg = fake::text_of(answer, "message");
        text = "Permission denied: " + msg;
        t.tool_result(id, msg, true);
      }
      t.reply(text, started);
    } else {
      t.reply(echo, started);
    }
  } catch (const Interrupted&) {
    // Written straight to the output, bypassing emit's interrupt check; this result has no
    // duration, cost or usage fields.
    s.out.line(json{{"type", "result"}, {"subtype", "error_during_execution"}, {"is_error", true}, {"session_id", s.sid}});
  }
  // Runs after every turn, interrupted or not; only @crash skips it.
  s.hooks.run("Stop", {{"stop_hook_active", false}});
}

// A single worker, so turns run one at a time in arrival order and messages arriving mid-turn wait
// in the queue. SessionStart runs on this thread before the first turn is taken.
void worker(Session& s) {
  s.hooks.run("SessionStart", {{"source", s.resume ? "resume" : "startup"}});
  for (;;) {
    Pending p;
    std::uint64_t gen;
    {
      std::unique_lock<std::mutex> lock(s.m);
      s.cv.wait(lock, [&] { return !s.queue.empty(); });
      p = s.queue.front();
      s.queue.pop_front();
      s.running = true;
      // Captured under the same lock that sets running, and interrupt only increments while
      // running, so an interrupt sent between turns cannot hit the next turn.
      gen = s.interrupts;
    }
    run_turn(s, p, gen);
    std::lock_guard<std::mutex> lock(s.m);
    s.running = false;
  }
}

// Looks up the per-subtype switch in the scenario's "control" object; with no entry the mode is
// "success". Mode strings other than "error" and "never" behave like "success".
void answer_control(Session& s, const std::string& rid, const json& req) {
  std::string sub = fake::text_of(req, "subtype");
  json cfg = s.sc.get("control");
  cfg = cfg.is_object() && cfg.contains(sub) ? cfg[sub] : json(nullptr);
  std::string mode = "success", error = "nope";
  std::int64_t delay = 0;
  if (cfg.is_string()) mode = cfg.get<std::string>();
  if (cfg.is_object()) {
    if (cfg.contains("answer") && cfg["answer"].is_string()) mode = cfg["answer"].get<std::string>();
    if (cfg.contains("error") && cfg["error"].is_string()) error = cfg["error"].get<std::string>();
    if (cfg.contains("delay_ms") && cfg["delay_ms"].is_number()) delay = cfg["delay_ms"].get<std::int64_t>();
  }

  // Everything the answer needs is copied into the closure so a delayed run still works after this
  // function returns; the session itself is the global.
  auto work = [&s, rid, req, sub, mode, error, cfg] {
    auto send_error = [&](const std::string& text) {
      s.out.line(json{{"type", "control_response"}, {"response", {{"subtype", "error"}, {"request_id", rid}, {"error", text}}}});
    };
    // Error mode answers with the configured text and performs none of the subtype's effects.
    if (mode == "error") {
      send_error(error);
      return;
    }
    json response = json::object();
    // Effects that write their own lines run after the success answer, so the control_response
    // always precedes task notifications or the interrupted result.
    std::function<void()> after;
    bool known = true;
    if (sub == "interrupt") {
      // Ignored when no turn is running; notify_all wakes both slow-mode waits and permission
      // waits in the current turn.
      after = [&s] {
        std::lock_guard<std::mutex> lock(s.m);
        if (s.running) ++s.interrupts;
        s.cv.notify_all();
      };
    } else if (sub == "get_task_output") {
      std::string text = "output of " + fake::text_of(req, "task_id") + "\nline 2\n";
      response = {{"output", text}, {"truncated", false}, {"total_bytes", text.size()}};
    } else if (sub == "background_tasks") {
      std::string tool_use_id = fake::text_of(req, "tool_use_id");
      // The new task gets its own "t<N>" id and a zero delay, so it stays until stop_task ends it.
      after = [&s, tool_use_id] { s.start_task(tool_use_id, "moved to the background", 0); };
    } else if (sub == "stop_task") {
      std::string id = fake::text_of(req, "task_id");
      after = [&s, id] { s.end_task(id, "killed"); };
    } else if (sub == "cancel_async_message") {
      // Only messages still in the queue can be cancelled; the running one has already been
      // popped, so it reports false, and an empty uuid never matches.
      std::string uuid = fake::text_of(req, "message_uuid");
      bool removed = false;
      {
        std::lock_guard<std::mutex> lock(s.m);
        for (auto it = s.queue.begin(); it != s.queue.end(); ++it)
          if (!uuid.empty() && it->uuid == uuid) {
            s.queue.erase(it);
            removed = true;
            break;
          }
      }
      response = {{"cancelled", removed}};
    } else if (sub == "set_permission_mode") {
      std::lock_guard<std::mutex> lock(s.m);
      s.perm_mode = fake::text_of(req, "mode");
      response = {{"mode", s.perm_mode}};
    } else if (sub == "set_model") {
      std::lock_guard<std::mutex> lock(s.m);
      // Changes the model of later lines unless the scenario "model" switch is set, which wins.
      s.model_override = fake::text_of(req, "model");
    } else if (sub == "apply_flag_settings") {
      std::lock_guard<std::mutex> lock(s.m);
      const json settings = req.contains("settings") ? req["settings"] : json(nullptr);
      // A missing or non-object settings value clears the stored effort.
      s.effort = settings.is_object() ? fake::text_of(settings, "effortLevel") : "";
    } else if (sub == "initialize") {
      response = {{"models", models_of(s.sc)}};
    } else {
      known = false;
    }
    // A configured response replaces the built one, even for an unknown subtype, which then
    // answers success instead of an error.
    bool override_response = cfg.is_object() && cfg.contains("response");
    if (override_response) response = cfg["response"];
    if (!known && !override_response) {
      send_error("Unsupported control request subtype: " + sub);
      return;
    }
    // In "never" mode the answer is skipped but the after-effect still runs.
    if (mode != "never")
      s.out.line(json{{"type", "control_response"}, {"response", {{"subtype", "success"}, {"request_id", rid}, {"response", response}}}});
    if (after) after();
  };
  // Delayed answers run on a detached thread, so two requests can be answered out of order.
  if (delay > 0)
    std::thread([work, delay] {
      fake::sleep_ms(delay);
      work();
    }).detach();
  else
    work();
}

// Answers only the outstanding permission request. A success with an object response becomes the
// decision; any other answer becomes a deny carrying the error text, empty when absent.
void on_response(Session& s, const json& line) {
  const json r = line.contains("response") && line["response"].is_object() ? line["response"] : json::object();
  std::string id = fake::text_of(r, "request_id");
  std::lock_guard<std::mutex> lock(s.m);
  if (id.empty() || id != s.perm_id) return;
  if (fake::text_of(r, "subtype") == "success" && r.contains("response") && r["response"].is_object())
    s.perm_answer = r["response"];
  else
    s.perm_answer = json{{"behavior", "deny"}, {"message", fake::text_of(r, "error")}};
  s.cv.notify_all();
}

// Returns string content as is, or the text blocks of array content concatenated with no
// separator; other block types are skipped.
std::string user_text(const json& message) {
  if (!message.is_object() || !message.contains("content")) return "";
  const json& c = message["content"];
  if (c.is_string()) return c.get<std::string>();
  std::string out;
  if (c.is_array())
    for (const auto& b : c)
      if (fake::text_of(b, "type") == "text") out += fake::text_of(b, "text");
  return out;
}

void directive(Session& s, const json& d) {
  // Shared directives are tried first; only unhandled ones reach the hook case.
  if (fake::common_directive(d, s.out, s.rec, s.cwd)) return;
  if (fake::text_of(d, "fake") == "hook") {
    std::string event = fake::text_of(d, "event");
    json body = d.contains("body") ? d["body"] : json::object();
    // The hook runs on its own thread so a slow shell command does not block reading stdin or the
    // inject file.
    std::thread([&s, event, body] { s.hooks.run(event, body); }).detach();
  }
}

// Every line is recorded raw before parsing, including lines that are not JSON. Non-object lines
// and unknown types are dropped without output, and a user message with empty text is still
// queued.
void on_line(Session& s, const std::string& text) {
  s.rec.in_line(text);
  auto j = fake::parse(text);
  if (!j || !j->is_object()) return;
  if (fake::is_directive(*j)) {
    directive(s, *j);
    return;
  }
  std::string type = fake::text_of(*j, "type");
  if (type == "user") {
    Pending p{user_text((*j)["message"]), fake::text_of(*j, "uuid")};
    std::lock_guard<std::mutex> lock(s.m);
    s.queue.push_back(std::move(p));
    s.cv.notify_all();
  } else if (type == "control_request") {
    // A missing or non-object request becomes an empty object, so the subtype is empty and the
    // answer is an unsupported-subtype error.
    const json req = j->contains("request") && (*j)["request"].is_object() ? (*j)["request"] : json::object();
    answer_control(s, fake::text_of(*j, "request_id"), req);
  } else if (type == "control_response") {
    on_response(s, *j);
  }
}

// set_sid comes before signal setup and the stderr check so switches under sessions.<sid> apply to
// both. The record opens before maybe_stderr_then_exit so a failed start still leaves a record.
void setup_session(Session& s, const Args& a, const std::string& record_key, int argc, char** argv) {
  s.cwd = current_dir();
  s.sc.set_sid(s.sid);
  fake::install_signals(s.sc);
  s.rec.open(record_key, argc, argv);
  fake::maybe_stderr_then_exit(s.sc, "fake claude: failed to start (scenario stderr_then_exit)");
  // For cwd "/w/p" and sid S the transcript is <config>/projects/-w-p/S.jsonl.
  if (!s.sid.empty()) s.transcript = config_dir() + "/projects/" + project_folder(s.cwd) + "/" + s.sid + ".jsonl";
  s.hooks = Hooks{a.value("--settings").value_or(""), s.sid, s.transcript, s.cwd, &s.sc, &s.rec};
}

// --resume wins over --session-id; with neither a random id is used. read_lines returns at stdin
// EOF, and wait_forever then keeps the worker and timers alive.
[[noreturn]] void stream_mode(const Args& a, int argc, char** argv) {
  Session& s = g_session;
  auto resume = a.value("--resume");
  s.resume = resume.has_value();
  s.sid = resume ? *resume : a.value("--session-id").value_or(fake::random_uuid());
  s.cli_model = a.value("--model").value_or("");
  s.effort = a.value("--effort").value_or("");
  setup_session(s, a, s.sid, argc, argv);
  // The init line goes out before the worker and inject threads start, so it is always the first
  // line written.
  s.out.line(json{{"type", "system"}, {"subtype", "init"}, {"session_id", s.sid}, {"model", s.model()}, {"cwd", s.cwd}});
  std::thread([&s] { worker(s); }).detach();
  std::thread([&s] { fake::inject_loop(s.sid, s.out, [&s](const json& d) { directive(s, d); }); }).detach();
  fake::read_lines([&s](const std::string& line) { on_line(s, line); });
  fake::wait_forever();
}

// The record and inject key is the session id only when one was given; a random id still appears
// in the sessions file.
[[noreturn]] void terminal_mode(const Args& a, int argc, char** argv) {
  Session& s = g_session;
  auto resume = a.value("--resume");
  s.resume = resume.has_value();
  auto given = resume ? resume : a.value("--session-id");
  s.sid = given.value_or(fake::random_uuid());
  setup_session(s, a, given ? s.sid : "claude-terminal", argc, argv);
  std::string dir = config_dir() + "/sessions";
  fake::mkdirs(dir);
  std::string file = dir + "/" + std::to_string(::getpid()) + ".json";
  fake::copy_path(fake::g_unlink_on_term, file);
  fake::write_file(file, fake::dump(json{{"pid", ::getpid()}, {"sessionId", s.sid}, {"cwd", s.cwd}, {"startedAt", fake::now_ms()}}) + "\n");
  // The hook runs on a thread so a slow command cannot delay the inject loop; this mode runs no
  // turns.
  std::thread([&s] { s.hooks.run("SessionStart", {{"source", s.resume ? "resume" : "startup"}}); }).detach();
  std::string key = given ? s.sid : "claude-terminal";
  std::thread([&s, key] { fake::inject_loop(key, s.out, [&s](const json& d) { directive(s, d); }); }).detach();
  fake::wait_forever();
}

// Answers each initialize control request it reads, so a repeated initialize gets a repeated
// answer; other control requests get nothing.
int model_list_mode(int argc, char** argv) {
  fake::Scenario sc("claude", "");
  fake::Record rec;
  fake::install_signals(sc);
  rec.open("claude-models", argc, argv);
  fake::maybe_stderr_then_exit(sc, "fake claude: failed to start (scenario stderr_then_exit)");
  fake::Out out;
  fake::read_lines([&](const std::string& text) {
    rec.in_line(text);
    auto j = fake::parse(text);
    if (!j || !j->is_object()) return;
    if (fake::is_directive(*j)) {
      fake::common_directive(*j, out, rec, "");
      return;
    }
    if (fake::text_of(*j, "type") != "control_request") return;
    const json req = j->contains("request") ? (*j)["request"] : json(nullptr);
    if (fake::text_of(req, "subtype") != "initialize" || sc.on("models_silent")) return;
    // The gate wait blocks the stdin reader, so lines after this request are not read until the
    // file exists.
    if (std::string gate = sc.str("models_gate", ""); !gate.empty())
      while (::access(gate.c_str(), F_OK) != 0) fake::sleep_ms(20);
    if (sc.on("models_noise")) {
      out.line(std::string("fake claude: loading models (not JSON)"));
      out.line(std::string());
    }
    // models_request_id replaces the request's own id.
    std::string rid = sc.str("models_request_id", fake::text_of(*j, "request_id"));
    json response = sc.on("models_response_null") ? json(nullptr) : json{{"models", models_of(sc)}};
    out.line(json{{"type", "control_response"}, {"response", {{"subtype", "success"}, {"request_id", rid}, {"response", response}}}});
  });
  // Without models_linger the fake exits 0 as soon as stdin reaches EOF.
  if (sc.on("models_linger")) fake::wait_forever();
  return 0;
}

// The prompt is the last argument not starting with "-", so "-p hi --model opus" echoes "Echo:
// opus". With none the line is "Echo: ". This mode skips the stderr_then_exit check.
int print_mode(const Args& a, int argc, char** argv) {
  fake::Scenario sc("claude", "");
  fake::Record rec;
  fake::install_signals(sc);
  rec.open("claude-print", argc, argv);
  std::string prompt;
  for (std::size_t i = 0; i < a.v.size(); ++i) {
    if (a.v[i].rfind("-", 0) == 0) continue;
    prompt = a.v[i];
  }
  fake::write_all(1, "Echo: " + prompt + "\n");
  return 0;
}

}  // namespace

// The order of checks sets precedence: --version or -v first, then --no-session-persistence over
// stream-json, then stream-json over -p. Version mode installs no signal handlers.
int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) a.v.push_back(argv[i]);
  if (a.has("--version") || a.has("-v")) {
    fake::Scenario sc("claude", "");
    fake::Record rec;
    rec.open("claude-version", argc, argv);
    fake::write_all(1, sc.str("version", "2.1.0 (Claude Code)") + "\n");
    return 0;
  }
  if (a.has("--no-session-persistence")) return model_list_mode(argc, argv);
  // The optional comparison is false when --input-format is absent or has any other value.
  if (a.value("--input-format") == std::optional<std::string>("stream-json")) stream_mode(a, argc, argv);
  if (a.has("-p") || a.has("--print")) return print_mode(a, argc, argv);
  terminal_mode(a, argc, argv);
}
