// Fake `vono` for tests: a native program that the harness puts first on PATH (or names in
// TEV_VONO) under the exact name "vono".
//
// Modes, chosen by argv:
//   usage --json        prints a usage report and exits (records key "vono-usage")
//   serve … no-hooks.json …   model-list mode: JSON-RPC over stdin/stdout pipes, exits on stdin
//                       EOF (records key "vono-models")
//   serve …             session host: JSON-RPC lines on stdin (the FIFO), never exits on EOF;
//                       records and injection keyed by $TEV_SESSION ("vono-serve" when unset)
//   --version           prints a version line
//
// Files under $HOME/.fake-agents: scenario.json (switches below), inject/<sid>.jsonl (lines
// copied to stdout, polled every 20 ms), record/<key>/<n>/ (argv.json, env.json, cwd, pid,
// start, in.jsonl, signals, children).
//
// scenario.json switches (looked up in sessions.<sid>, then "vono", then the top level):
//   usage                 report object printed by `usage --json` (default: a fresh report
//                         with weekly 42.5 % and window 10 %)
//   usage_sequence        array of reports; the n-th start prints element n-1 (the last one
//                         once the array is used up): the invocation counter
//   usage_no_allowance    print a report without "allowance"
//   usage_exit            exit status after printing (default 0)
//   usage_hang_ms         sleep this long before printing (SIGTERM ends it, recorded)
//   models                model/list "models" array
//   models_empty          answer "models": []
//   models_never_catalog  never answer "source":"providerCatalog"
//   models_catalog_after  answer this many model/list requests of the --model start with
//                         another source before "providerCatalog" (default 0)
//   models_source         force this "source" text
//   models_silent         never answer model/list
//   model                 model id reported by session/start (default: --model, else
//                         "vono-swift-2")
//   start                 handshake answer to session/start and session/resume: "result"
//                         (default), "notification" (only session/started), "error" (error
//                         reply with start_error), "silent"
//   start_error           message of that error (default "boom")
//   errors                {"<method>": "message"}: answer that request with
//                         {"code":-1,"message":…} and do nothing else
//   silent                ["<method>", …]: never answer those requests (nothing else happens
//                         either)
//   approval_updated      after @ask's approval/request, send approval/updated moving to the
//                         second stage (sourceIndex 1)
//   event_ms              pause in ms before every notification of a turn (default 0)
//   context_window        windowTokens of session/contextUsage (default 200000)
//   ignore_sigterm, stderr_then_exit   as in the claude fake
//
// Trigger prefixes of a turn's text (the default turn echoes "Echo: " + text):
//   @slow <ms> …   pause <ms> before each notification, then read the rest for a trigger
//   @tool          bash toolCall {"command":"ls"} with exit_code 2
//   @edit          edit_file toolCall with an "edited …/changed lines/@@" output
//   @write         write_file toolCall
//   @ask           approval/request (a JSON-RPC request, ids from 7), waits for
//                  approval/decide; reply "Approval allowed" / "Approval denied"
//   @fail [reason] turn/completed "failed" (with "reason" when given)
//   @ctx N         session/contextUsage usedTokens N
//   @spawn [cmd]   starts `sh -c cmd` (default "sleep 600") as a child during a bash toolCall
// Meta directives in inject files or stdin: raw, stderr, sleep, exit, spawn.

#include "fake_common.hpp"

#include <condition_variable>
#include <deque>
#include <set>

namespace {

using fake::json;

using fake::Args;

json rpc_result(const json& id, const json& result) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}; }

json rpc_error(const json& id, const std::string& message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -1}, {"message", message}}}};
}

json rpc_note(const std::string& method, const json& params) {
  return {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"emittedAtMs", fake::now_ms()}};
}

json default_models() {
  return json::parse(R"([
    {"modelId":"vono-swift-2","variants":["low","medium","high"],"isDefault":true},
    {"modelId":"vono-deep-1","variants":["medium",3]}
  ])");
}

std::string trim_left(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
  return s.substr(i);
}

std::string first_word(const std::string& s, std::string* rest) {
  std::string t = trim_left(s);
  std::size_t end = t.find_first_of(" \t\n");
  if (end == std::string::npos) end = t.size();
  if (rest) *rest = trim_left(t.substr(end));
  return t.substr(0, end);
}

// A request the scenario answers with an error or not at all; true when handled.
bool scripted(const fake::Scenario& sc, fake::Out& out, const std::string& method, const json& id) {
  json errors = sc.get("errors");
  if (errors.is_object() && errors.contains(method)) {
    const json& msg = errors[method];
    out.line(rpc_error(id, msg.is_string() ? msg.get<std::string>() : "error"));
    return true;
  }
  json silent = sc.get("silent");
  if (silent.is_array())
    for (const auto& m : silent)
      if (m.is_string() && m.get<std::string>() == method) return true;
  return false;
}

// ---------------------------------------------------------------------------------------
// usage --json

int usage_mode(int argc, char** argv) {
  fake::Scenario sc("vono", "");
  fake::Record rec;
  fake::install_signals(sc);
  rec.open("vono-usage", argc, argv);
  fake::maybe_stderr_then_exit(sc, "fake vono: usage failed (scenario stderr_then_exit)");
  fake::sleep_ms(sc.num("usage_hang_ms", 0));
  std::int64_t now = fake::now_ms();
  json report = {{"allowance",
                  {{"asOfMs", now},
                   {"weekly", {{"usedPercent", 42.5}, {"resetsAtMs", now + 3LL * 24 * 3600 * 1000}}},
                   {"window", {{"usedPercent", 10}, {"resetsAtMs", now + 2LL * 3600 * 1000}}}}},
                 {"plan", "fake"}};
  json fixed = sc.get("usage");
  if (fixed.is_object()) report = fixed;
  json seq = sc.get("usage_sequence");
  if (seq.is_array() && !seq.empty()) {
    std::size_t i = std::min(static_cast<std::size_t>(rec.n > 0 ? rec.n - 1 : 0), seq.size() - 1);
    report = seq[i];
  }
  if (sc.on("usage_no_allowance") && report.is_object()) report.erase("allowance");
  fake::write_all(1, fake::dump(report) + "\n");
  return static_cast<int>(sc.num("usage_exit", 0));
}

// ---------------------------------------------------------------------------------------
// serve, model-list mode

int model_list_mode(const Args& a, int argc, char** argv) {
  fake::Scenario sc("vono", "");
  fake::Record rec;
  fake::install_signals(sc);
  rec.open("vono-models", argc, argv);
  fake::maybe_stderr_then_exit(sc, "fake vono: failed to start (scenario stderr_then_exit)");
  fake::Out out;
  auto hint = a.value("--model");
  std::int64_t lists = 0;
  fake::read_lines([&](const std::string& text) {
    rec.in_line(text);
    auto j = fake::parse(text);
    if (!j || !j->is_object()) return;
    if (fake::is_directive(*j)) {
      fake::common_directive(*j, out, rec, "");
      return;
    }
    std::string method = fake::text_of(*j, "method");
    if (method.empty() || !j->contains("id")) return;
    const json id = (*j)["id"];
    if (scripted(sc, out, method, id)) return;
    if (method == "initialize") {
      out.line(rpc_result(id, json::object()));
    } else if (method == "model/list") {
      ++lists;
      if (sc.on("models_silent")) return;
      json models = sc.get("models");
      if (!models.is_array()) models = default_models();
      if (sc.on("models_empty")) models = json::array();
      std::string source = "cache";
      if (hint && !sc.on("models_never_catalog") && lists > sc.num("models_catalog_after", 0)) source = "providerCatalog";
      source = sc.str("models_source", source);
      out.line(rpc_result(id, {{"models", models}, {"source", source}}));
    } else {
      out.line(rpc_error(id, "Method not found: " + method));
    }
  });
  return 0;
}

// ---------------------------------------------------------------------------------------
// serve, session host

struct TurnReq {
  std::string command_id, text;
};

struct Interrupted {};

struct Host {
  std::string sid, cwd, cli_model, effort;
  fake::Scenario sc{"vono", ""};
  fake::Out out;
  fake::Record rec;

  std::mutex m;
  std::condition_variable cv;
  std::deque<TurnReq> queue;
  std::set<std::string> seen;
  bool running = false;
  std::uint64_t interrupts = 0;
  std::string approval_id;
  std::optional<bool> decision;
  std::int64_t next_request = 7;

  std::string model() const {
    std::string m = sc.str("model", "");
    if (!m.empty()) return m;
    return cli_model.empty() ? "vono-swift-2" : cli_model;
  }

  void note(const std::string& method, const json& params) { out.line(rpc_note(method, params)); }
};

Host g_host;

class TurnCtx {
 public:
  TurnCtx(Host& h, std::uint64_t gen, std::int64_t slow) : h_(h), gen_(gen), slow_(slow) {}

  void note(const std::string& method, const json& params) { emit(rpc_note(method, params)); }

  void emit(const json& line) {
    fake::honor_pause();
    {
      std::unique_lock<std::mutex> lock(h_.m);
      if (slow_ > 0) h_.cv.wait_for(lock, std::chrono::milliseconds(slow_), [&] { return h_.interrupts != gen_; });
      if (h_.interrupts != gen_) throw Interrupted{};
    }
    h_.out.line(line);
  }

  void tool(const std::string& item_id, const std::string& tool, const json& args, const std::string& output,
            const std::string& call_id) {
    json item = {{"itemId", item_id}, {"kind", "toolCall"}, {"tool", tool}, {"args", fake::dump(args)}, {"callId", call_id}};
    note("item/started", {{"item", item}});
    item["visibleOutput"] = output;
    item["status"] = "completed";
    note("item/completed", {{"item", item}});
  }

  // Waits for approval/decide of the given approval; true when allowed.
  bool wait_decision() {
    std::unique_lock<std::mutex> lock(h_.m);
    h_.cv.wait(lock, [&] { return h_.decision.has_value() || h_.interrupts != gen_; });
    h_.approval_id.clear();
    if (!h_.decision) throw Interrupted{};
    bool allow = *h_.decision;
    h_.decision.reset();
    return allow;
  }

 private:
  Host& h_;
  std::uint64_t gen_;
  std::int64_t slow_;
};

void run_turn(Host& h, const TurnReq& r, std::uint64_t gen) {
  std::int64_t started = fake::now_ms();
  std::string n = std::to_string(fake::next_counter("vono-" + h.sid));
  std::string turn_id = "t" + n;
  std::int64_t slow = h.sc.num("event_ms", 0);
  std::string args, rest = r.text;
  std::string word = first_word(rest, &args);
  while (word == "@slow") {
    std::string after;
    slow = std::atoll(first_word(args, &after).c_str());
    rest = after;
    word = first_word(rest, &args);
  }
  TurnCtx t(h, gen, slow);
  try {
    t.note("turn/started", {{"commandId", r.command_id}, {"turnId", turn_id}});
    t.note("item/completed", {{"item", {{"itemId", "u" + n}, {"kind", "userMessage"}, {"text", r.text}}}});
    t.note("item/started", {{"item", {{"itemId", "r" + n}, {"kind", "reasoning"}}}});
    t.note("item/delta", {{"itemId", "r" + n}, {"field", "summary.0"}, {"delta", "thinking…"}});
    t.note("item/completed", {{"item", {{"itemId", "r" + n}, {"kind", "reasoning"}, {"summary", json::array({"thinking…"})}}}});

    std::string reply = "Echo: " + r.text;
    std::int64_t used = 1200;
    if (word == "@tool") {
      t.tool("c" + n, "bash", {{"command", "ls"}}, R"({"output":"out","exit_code":2})", "call" + n);
    } else if (word == "@edit") {
      t.tool("c" + n, "edit_file", {{"file_path", "src/a.txt"}, {"old_string", "old"}, {"new_string", "new1\nnew2"}},
             "edited src/a.txt\nchanged lines: 12-14, 30\n@@ -12,2 +12,3 @@\n ctx\n-old\n+new1\n+new2\n@@ -30,1 +30,1 @@\n ctx30\n",
             "call" + n);
    } else if (word == "@write") {
      t.tool("c" + n, "write_file", {{"file_path", "notes.txt"}, {"content", "hello\n"}}, "wrote notes.txt", "call" + n);
    } else if (word == "@spawn") {
      std::string cmd = args.empty() ? "sleep 600" : args;
      json item = {{"itemId", "c" + n}, {"kind", "toolCall"}, {"tool", "bash"}, {"args", fake::dump(json{{"command", cmd}})}, {"callId", "call" + n}};
      t.note("item/started", {{"item", item}});
      fake::spawn_background(cmd, h.cwd, h.rec);
      item["visibleOutput"] = R"({"output":"started","exit_code":0})";
      item["status"] = "completed";
      t.note("item/completed", {{"item", item}});
    } else if (word == "@ctx") {
      used = std::atoll(first_word(args, nullptr).c_str());
    } else if (word == "@fail") {
      json params = {{"turnId", turn_id}, {"terminal", "failed"}, {"durationMs", fake::now_ms() - started}};
      if (!args.empty()) params["reason"] = args;
      t.note("turn/completed", params);
      return;
    } else if (word == "@ask") {
      std::string ap = "ap" + n;
      json id;
      {
        std::lock_guard<std::mutex> lock(h.m);
        id = h.next_request++;
        h.approval_id = ap;
        h.decision.reset();
      }
      t.emit({{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "approval/request"},
              {"params",
               {{"approvalId", ap},
                {"toolName", "bash"},
                {"rawArgs", R"({"command":"rm x"})"},
                {"currentRequirementId", {{"sourceIndex", 0}}},
                {"availableChoices",
                 json::array({{{"choiceId", "allow_once"}, {"decision", "approved"}, {"scope", "once"}},
                              {{"choiceId", "abort"}, {"decision", "abort"}, {"acceptsFeedback", true}}})},
                {"subject", {{"stages", json::array({{{"requirementId", {{"sourceIndex", 0}}}, {"position", 1}, {"totalStages", 2}}})}}}}},
              {"emittedAtMs", fake::now_ms()}});
      if (h.sc.on("approval_updated"))
        t.note("approval/updated",
               {{"approvalId", ap},
                {"currentRequirementId", {{"sourceIndex", 1}}},
                {"subject", {{"stages", json::array({{{"requirementId", {{"sourceIndex", 1}}}, {"position", 2}, {"totalStages", 2}}})}}}});
      bool allow = t.wait_decision();
      if (allow) t.tool("c" + n, "bash", {{"command", "rm x"}}, R"({"output":"","exit_code":0})", "call" + n);
      reply = allow ? "Approval allowed" : "Approval denied";
    }

    t.note("item/started", {{"item", {{"itemId", "a" + n}, {"kind", "agentMessage"}}}});
    std::vector<std::string> pieces{reply};
    if (reply.rfind("Echo: ", 0) == 0) {
      pieces = fake::split_text(reply.substr(6), 2);
      pieces.insert(pieces.begin(), "Echo: ");
    }
    for (const auto& piece : pieces)
      if (!piece.empty()) t.note("item/delta", {{"itemId", "a" + n}, {"field", "text"}, {"delta", piece}});
    t.note("item/completed", {{"item", {{"itemId", "a" + n}, {"kind", "agentMessage"}, {"text", reply}}}});
    t.note("session/contextUsage", {{"windowTokens", h.sc.num("context_window", 200000)}, {"usedTokens", used}, {"viewCursor", "v" + n}});
    t.note("session/statusChanged", {{"status", "busy"}});
    t.note("usage/changed", {{"usedPercent", 42.5}});
    t.note("session/tokenUsage", {{"inputTokens", 1000}, {"outputTokens", 200}});
    t.note("turn/completed", {{"turnId", turn_id}, {"terminal", "completed"}, {"durationMs", 850}});
    t.note("session/statusChanged", {{"status", "idle"}});
  } catch (const Interrupted&) {
    h.note("turn/completed", {{"turnId", turn_id}, {"terminal", "cancelled"}, {"durationMs", fake::now_ms() - started}});
  }
}

void worker(Host& h) {
  for (;;) {
    TurnReq r;
    std::uint64_t gen;
    {
      std::unique_lock<std::mutex> lock(h.m);
      h.cv.wait(lock, [&] { return !h.queue.empty(); });
      r = h.queue.front();
      h.queue.pop_front();
      h.running = true;
      gen = h.interrupts;
    }
    run_turn(h, r, gen);
    std::lock_guard<std::mutex> lock(h.m);
    h.running = false;
  }
}

std::string turn_text(const json& params) {
  std::string out;
  if (params.contains("input") && params["input"].is_array())
    for (const auto& part : params["input"])
      if (fake::text_of(part, "type") == "text") out += fake::text_of(part, "text");
  return out;
}

std::string approval_mode(const std::string& profile) {
  if (profile == ":unrestricted") return "never";
  if (profile == ":auto-review") return "auto";
  return "ask";
}

void on_request(Host& h, const std::string& method, const json& id, const json& params) {
  if (scripted(h.sc, h.out, method, id)) return;
  if (method == "initialize") {
    h.out.line(rpc_result(id, json::object()));
  } else if (method == "session/start" || method == "session/resume") {
    json session = {{"sessionId", h.sid}, {"modelId", h.model()}, {"approvalMode", {{"mode", approval_mode(fake::text_of(params, "permissionProfile"))}}}};
    std::string how = h.sc.str("start", "result");
    if (how == "error")
      h.out.line(rpc_error(id, h.sc.str("start_error", "boom")));
    else if (how == "notification")
      h.note("session/started", {{"session", session}});
    else if (how != "silent")
      h.out.line(rpc_result(id, {{"session", session}}));
  } else if (method == "session/setReasoningEffort") {
    {
      std::lock_guard<std::mutex> lock(h.m);
      h.effort = fake::text_of(params, "reasoningEffort");
    }
    h.out.line(rpc_result(id, json::object()));
  } else if (method == "turn/start") {
    h.out.line(rpc_result(id, json::object()));
    std::string command = fake::text_of(params, "commandId");
    std::lock_guard<std::mutex> lock(h.m);
    // A command id seen before is the same turn, resent after a restart of the core.
    if (!command.empty() && !h.seen.insert(command).second) return;
    h.queue.push_back({command, turn_text(params)});
    h.cv.notify_all();
  } else if (method == "turn/interrupt") {
    h.out.line(rpc_result(id, json::object()));
    std::lock_guard<std::mutex> lock(h.m);
    if (h.running) ++h.interrupts;
    h.cv.notify_all();
  } else if (method == "turn/unqueue") {
    h.out.line(rpc_result(id, json::object()));
    std::string command = fake::text_of(params, "turnId");
    bool removed = false;
    {
      std::lock_guard<std::mutex> lock(h.m);
      for (auto it = h.queue.begin(); it != h.queue.end(); ++it)
        if (it->command_id == command) {
          h.queue.erase(it);
          removed = true;
          break;
        }
    }
    if (removed) h.note("turn/unqueued", {{"commandId", command}});
  } else if (method == "session/compact") {
    h.out.line(rpc_result(id, json::object()));
    json item = {{"itemId", "cmp" + std::to_string(fake::next_counter("vono-cmp-" + h.sid))}, {"kind", "compaction"}};
    h.note("item/started", {{"item", item}});
    h.note("item/completed", {{"item", item}});
  } else if (method == "approval/decide") {
    h.out.line(rpc_result(id, json::object()));
    std::string ap = fake::text_of(params, "approvalId");
    std::string choice = fake::text_of(params, "choiceId");
    bool allow = choice.rfind("allow", 0) == 0 || choice.rfind("approve", 0) == 0;
    h.note("approval/resolved", {{"approvalId", ap}, {"policyResult", allow ? "allow" : "deny"}});
    std::lock_guard<std::mutex> lock(h.m);
    if (!ap.empty() && ap == h.approval_id) {
      h.decision = allow;
      h.cv.notify_all();
    }
  } else if (method == "model/list") {
    h.out.line(rpc_result(id, {{"models", default_models()}, {"source", "providerCatalog"}}));
  } else {
    h.out.line(rpc_error(id, "Method not found: " + method));
  }
}

void on_line(Host& h, const std::string& text) {
  h.rec.in_line(text);
  auto j = fake::parse(text);
  if (!j || !j->is_object()) return;
  if (fake::is_directive(*j)) {
    fake::common_directive(*j, h.out, h.rec, h.cwd);
    return;
  }
  std::string method = fake::text_of(*j, "method");
  // Responses to our own requests and notifications such as "initialized" need no answer;
  // in.jsonl keeps them for the tests.
  if (method.empty() || !j->contains("id")) return;
  const json params = j->contains("params") && (*j)["params"].is_object() ? (*j)["params"] : json::object();
  on_request(h, method, (*j)["id"], params);
}

[[noreturn]] void host_mode(const Args& a, int argc, char** argv) {
  Host& h = g_host;
  h.sid = fake::env_or("TEV_SESSION", "");
  std::string key = h.sid.empty() ? "vono-serve" : h.sid;
  h.cli_model = a.value("--model").value_or("");
  char buf[4096];
  h.cwd = ::getcwd(buf, sizeof buf) ? buf : "";
  h.sc.set_sid(h.sid);
  fake::install_signals(h.sc);
  h.rec.open(key, argc, argv);
  fake::maybe_stderr_then_exit(h.sc, "fake vono: failed to start (scenario stderr_then_exit)");
  std::thread([&h] { worker(h); }).detach();
  std::thread([&h, key] { fake::inject_loop(key, h.out, [&h](const json& d) { fake::common_directive(d, h.out, h.rec, h.cwd); }); }).detach();
  fake::read_lines([&h](const std::string& line) { on_line(h, line); });
  fake::wait_forever();
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) a.v.push_back(argv[i]);
  if (a.has("--version")) {
    fake::write_all(1, std::string("vono 0.9.0 (fake)\n"));
    return 0;
  }
  if (!a.v.empty() && a.v[0] == "usage") return usage_mode(argc, argv);
  if (!a.v.empty() && a.v[0] == "serve") {
    if (a.any_contains("no-hooks.json")) return model_list_mode(a, argc, argv);
    host_mode(a, argc, argv);
  }
  fake::err_line("fake vono: unknown command");
  return 2;
}
