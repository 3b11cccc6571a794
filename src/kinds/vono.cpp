/*
 * Runs one vono agent in `serve` mode for a live session and turns its JSON-RPC traffic into
 * session state and Claude-style transcript lines. The launch side writes a shell script whose
 * stdin is the session's fifo and whose stdout and stderr are appended to stream files;
 * host_lines, sid_of and is_ours find such hosts again by the hook-file argument and by the stream
 * file their descriptor 1 writes. VonoSession queues outgoing frames in `outbox`, records numeric
 * request ids in `pending`, and `feed` routes each incoming line either to `notification` or to
 * `response`. User messages wait in a MessageLedger file until turn/started or turn/unqueued names
 * their commandId, and are sent again once the session is ready. VonoChat appends transcript lines
 * keyed by "vonoKey" and skips keys it has already seen, so a replayed notification writes nothing
 * twice.
 */
#include "kinds/vono.hpp"

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/proc.hpp"
#include "base/rx.hpp"
#include "base/utf8.hpp"
#include "engine/streams.hpp"
#include "frame/app.hpp"
#include "frame/startup.hpp"
#include "frame/util.hpp"
#include "ledger/ledger_write.hpp"
#include "ledger/store.hpp"
#include "terminals/run_group.hpp"
#include "transcripts/transcripts.hpp"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <optional>

namespace vono {

// Picks the `vono serve` hosts out of `ps` output. A line counts when its command contains "
// serve" and the path of "vono-no-hook.json" in the marker's folder, which is the path host_args
// passes as managed_hooks_path. Example: marker "/s/x.json" gives the needle
// "/s/vono-no-hook.json". A marker with no folder part uses ".", so the needle becomes
// "./vono-no-hook.json".
std::vector<std::pair<std::int32_t, std::string>> host_lines(std::string_view ps_text, std::string_view marker) {
  // Leading blanks, the pid digits, blanks, then the whole command as group 2.
  static const rx::Regex line_rx(R"(^\s*([0-9]+)\s+(.*)$)");
  std::filesystem::path folder = std::filesystem::path(std::string(marker)).parent_path();
  if (folder.empty()) folder = ".";
  const std::string needle = utf8::lossy((folder / "vono-no-hook.json").string());
  std::vector<std::pair<std::int32_t, std::string>> out;
  for (std::string_view line : utf8::split_lines(ps_text)) {
    if (auto m = line_rx.find(line)) {
      std::string_view cmd = m->group(2);
      if (cmd.find(" serve") != std::string_view::npos && cmd.find(needle) != std::string_view::npos) {
        std::string_view digits = m->group(1);
        std::int32_t pid = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
        // Digits that do not parse completely, or that overflow an int32, keep the line but give
        // pid 0.
        if (ec != std::errc() || end != digits.data() + digits.size()) pid = 0;
        out.emplace_back(pid, std::string(cmd));
      }
    }
  }
  return out;
}

// A failed `ps` leaves the text empty, so no hosts are returned. The second member of each pair is
// the session id read through lsof (empty when none is found), not the command text.
std::vector<std::pair<std::int32_t, std::string>> own_procs(std::string_view marker) {
  std::string ps;
  if (auto r = proc::run({"ps", "-axo", "pid=,command="})) ps = utf8::lossy(r->out);
  std::vector<std::pair<std::int32_t, std::string>> out;
  for (auto& [pid, cmd] : host_lines(ps, marker)) out.emplace_back(pid, sid_of(pid));
  return out;
}

// Returns the first 36-character hex-and-dash name of a "/stream/<id>.out" file in the text, or ""
// when there is none.
std::string sid_in(std::string_view lsof_text) {
  static const rx::Regex sid_rx(R"(/stream/([0-9a-f-]{36})\.out)");
  auto m = sid_rx.find(lsof_text);
  return m ? std::string(m->group(1)) : std::string();
}

// Asks lsof for the name (-Fn) of descriptor 1 of that pid; -a requires both selections to match.
// Descriptor 1 is the `>>paths.out` stream file that vono_script sets up, so its file name carries
// the session id.
std::string sid_of(std::int32_t pid) {
  return sid_in(run_group::lsof({"-a", "-p", std::to_string(pid), "-d", "1", "-Fn"}));
}

// All three tests must pass: the process is alive, its command has both " serve" and
// "managed_hooks_path", and its stdout file names this session.
bool is_ours(std::int32_t pid, std::string_view session_id) {
  if (!proc::alive(pid)) return false;
  const std::string cmd = streams::cmd_of(pid);
  if (cmd.find(" serve") == std::string::npos || cmd.find("managed_hooks_path") == std::string::npos) return false;
  return sid_of(pid) == session_id;
}

// Walks the text backwards one line at a time and collects at most two offsets, each just past a
// turn/completed line. `busy` is set only by a non-noise line found after the last turn end. The
// result is where the newest turn starts. Example: in "A\n{tc}\nB\n{tc}\n", the offset just after
// the first {tc}, which is where "B" starts. If "C\n" follows the second {tc}, the offset just
// past that second {tc}. With no turn end at all, 0.
std::uint64_t turn_offset(std::string_view text) {
  static const rx::Regex noise_rx(
      R"("session/statusChanged"|"usage/changed"|"session/contextUsage"|"session/tokenUsage")");
  std::vector<std::uint64_t> ends;  // offsets after turn ends, last first
  bool busy = false;
  std::size_t end = text.size();
  for (;;) {
    // With `end` at 0 there is nothing left to search; calling rfind with end-1 would wrap around.
    const std::size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    const std::string line = utf8::lossy(text.substr(start, end - start));
    if (!utf8::js_trim(line).empty()) {
      bool turn_end = false;
      // Only lines that contain the quoted method name are parsed; the method must equal it
      // exactly, so the same text inside params does not count.
      if (line.find(R"("turn/completed")") != std::string::npos) {
        auto v = json::parse(line);
        turn_end = v && v->is_object() && v->contains("method") && (*v)["method"] == "turn/completed";
      }
      if (turn_end)
        ends.push_back(std::min<std::uint64_t>(end + 1, text.size()));
      else if (ends.empty() && !noise_rx.test(line))
        busy = true;
    }
    // Two ends are all the result can need; reaching the first line also stops the walk.
    if (ends.size() == 2 || nl == std::string_view::npos) break;
    end = nl;
  }
  if (ends.empty()) return 0;
  if (busy) return ends[0];
  return ends.size() >= 2 ? ends[1] : 0;
}

// ---- Shared helpers ----

namespace {

using json::Value;
using transcripts::member;

// Negative clock readings become 0, which keeps uuid7 timestamps and the `next_id` seed
// non-negative.
std::int64_t clock_ms() { return std::max<std::int64_t>(util::now_ms(), 0); }

// Present and not null.
const Value* given(const Value* v) { return v && !v->is_null() ? v : nullptr; }

// True only for a string value that equals `text`; a missing value or one of another type gives
// false.
bool text_is(const Value* v, std::string_view text) {
  return v && v->is_string() && v->get_ref<const std::string&>() == text;
}

std::string js(const Value& v) { return transcripts::js_string(v); }

// Shell-quotes the text after replacing invalid UTF-8.
std::string sq(std::string_view text) { return startup::shell_quote(utf8::lossy(text)); }

// Creates the folder and its missing parents with mode 0700; failures are left to the
// write that follows.
void make_dirs(const std::string& folder) {
  // Calls mkdir on every prefix that ends before a slash, then on the whole path. For "/a/b" the
  // empty first prefix is skipped and "/a" and "/a/b" are tried. An existing folder's error, like
  // any other mkdir error, is ignored.
  if (folder.empty()) return;
  std::string prefix;
  std::size_t pos = 0;
  while (pos <= folder.size()) {
    const std::size_t slash = folder.find('/', pos);
    prefix = folder.substr(0, slash == std::string::npos ? folder.size() : slash);
    if (!prefix.empty()) ::mkdir(prefix.c_str(), 0700);
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
}

// The text before the last slash; "" when there is no slash or when the only slash is the first
// character, and make_dirs then does nothing.
std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

using files::write_all;

Value object() { return Value::object(); }

// Used to check that "edited" at the start of a tool's output is a whole word.
bool ascii_word(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

}  // namespace

// ---- Launch script ----

std::vector<std::string> host_args(const std::string& state_dir, const std::optional<std::string>& model,
                                   bool contributor) {
  // Arguments of `vono serve`. `--model` is added only for a non-empty model, and the contributor
  // flag is always spelled on or off. The final `-c managed_hooks_path=...` is the marker that
  // host_lines and is_ours search for.
  std::vector<std::string> args{"serve", "--provider", "meta"};
  if (model && !model->empty()) {
    args.push_back("--model");
    args.push_back(*model);
  }
  args.push_back("--contributor-mode");
  args.push_back(contributor ? "on" : "off");
  args.push_back("--trust-workspace");
  args.push_back("--disable-request-user-input");
  args.push_back("-c");
  args.push_back(fmt::format("managed_hooks_path=\"{}/vono-no-hook.json\"", state_dir));
  return args;
}

// Writes a /bin/sh launcher into state_dir/launch. The script changes to cwd or exits with status
// 1, and opens the fifo read-write on descriptor 3, which becomes the agent's stdin. It then execs
// the program under `env -i`, so the agent gets only the KEPT_ENV variables that are set and
// non-empty, PATH with state_dir/bin in front, VONO_NO_AUTO_UPDATE and TEV_SESSION. Standard
// output and error are appended to paths.out and paths.err. Every value taken from outside is
// shell-quoted.
std::expected<std::string, std::string> vono_script(const std::string& state_dir, std::string_view name,
                                                    const std::string& cwd, const std::string& program,
                                                    const std::string& session_id, const streams::Paths& paths,
                                                    const std::optional<std::string>& model, bool contributor) {
  const std::string folder = state_dir + "/launch";
  make_dirs(folder);
  std::vector<std::string> args;
  for (const auto& a : host_args(state_dir, model, contributor)) args.push_back(sq(a));
  std::vector<std::string> lines{
      "#!/bin/sh",
      fmt::format("cd {} || exit 1", sq(cwd)),
      "exec 3<>" + sq(paths.fifo),
      "set --",
      fmt::format(R"(for v in {}; do eval "x=\${{$v-}}"; [ -n "$x" ] && set -- "$@" "$v=$x"; done)",
                  fmt::join(KEPT_ENV, " ")),
      fmt::format(R"(exec env -i "$@" PATH={}:"$PATH" VONO_NO_AUTO_UPDATE=1 TEV_SESSION={} {} {} <&3 >>{} 2>>{})",
                  sq(state_dir + "/bin"), sq(session_id), sq(program), fmt::join(args, " "), sq(paths.out),
                  sq(paths.err)),
  };
  // Returns whatever streams::write_script gives for the folder, name and lines.
  return streams::write_script(folder, name, lines);
}

// ---- Values ----

std::string tpl(const Value* value) {
  if (!value) return "undefined";
  if (value->is_null()) return "null";
  return js(*value);
}

// Behaves like JavaScript object spread. An object is copied, an array becomes an object keyed by
// index ({"0":…,"1":…}), and anything else, absent included, becomes {}.
Value spread(const Value* value) {
  Value out = object();
  if (!value) return out;
  if (value->is_object()) return *value;
  if (value->is_array())
    for (std::size_t i = 0; i < value->size(); ++i) out[std::to_string(i)] = (*value)[i];
  return out;
}

// Makes a version-7 UUID. Sixteen random bytes are overwritten by the millisecond time in the
// first six bytes (big-endian), version 7 in the high nibble of byte 6, and the variant bits 10 in
// byte 8. Example: ms = 1 gives "00000000-0001-7xxx-…".
std::string uuid7(std::int64_t ms) {
  const std::string hex = streams::random_hex(16);
  unsigned char b[16];
  for (std::size_t i = 0; i < 16; ++i) {
    unsigned v = 0;
    std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, v, 16);
    b[i] = static_cast<unsigned char>(v);
  }
  const auto t = static_cast<std::uint64_t>(ms);
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(t >> (8 * (5 - i)));
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x70);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string h;
  for (unsigned char c : b) h += fmt::format("{:02x}", c);
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4),
                     h.substr(20));
}

// ---- Transcript and held messages ----

std::string vono_chat_file(std::string_view state_dir, std::string_view cwd, std::string_view sid) {
  return transcripts::vono_transcript(state_dir, cwd, sid);
}

// Renames the old key prefixes from the table so keys read from older transcripts match the keys
// written now. Example: "ngat:t1" becomes "interrupt:t1". Only the text up to the first colon is
// compared; keys with no colon or an unknown prefix are returned unchanged.
std::string current_key(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> OLD[] = {
      {"nen-b:", "compact-boundary:"}, {"ngat:", "interrupt:"}, {"hong:", "turn-failed:"}, {"luot:", "turn-duration:"},
      {"lenh:", "command:"},           {"loi:", "error:"},      {"nen:", "compact:"}};
  const auto colon = key.find(':');
  if (colon == std::string_view::npos) return std::string(key);
  const std::string_view prefix = key.substr(0, colon + 1);
  for (const auto& [old, now] : OLD)
    if (prefix == old) return std::string(now) + std::string(key.substr(colon + 1));
  return std::string(key);
}

VonoChat::VonoChat(std::string path, std::string sid, std::string cwd)
    : path_(std::move(path)), sid_(std::move(sid)), cwd_(std::move(cwd)) {}

// Creates the transcript's folder, then collects every vonoKey the file already holds so that
// `write` skips them. A missing file reads as empty.
VonoChat VonoChat::load(std::string path, std::string sid, std::string cwd) {
  make_dirs(parent_of(path));
  VonoChat chat(std::move(path), std::move(sid), std::move(cwd));
  const std::string text = files::read(chat.path_).value_or("");
  // This runs under the engine lock and a long session's transcript holds megabytes of tool
  // output: simdjson reads it at disk speed; a line it refuses takes the general reader.
  simdjson::dom::parser parser;
  for (std::string_view line : utf8::split_lines(text)) {
    if (utf8::trim(line).empty()) continue;
    // Only lines that may carry a key are parsed.
    if (line.find("\"vonoKey\"") == std::string_view::npos) continue;
    simdjson::dom::element doc;
    // The `true` lets simdjson copy the line into its own padded buffer, because a view into
    // `text` does not have the padding it needs.
    if (parser.parse(line.data(), line.size(), true).get(doc) == simdjson::SUCCESS) {
      std::string_view key;
      // When simdjson parses the line but vonoKey is not a string, the `continue` skips the line
      // without trying the general reader.
      if (doc["vonoKey"].get_string().get(key) == simdjson::SUCCESS) chat.written_.insert(current_key(key));
      continue;
    }
    auto v = json::parse(utf8::lossy(line));
    if (!v) continue;
    const Value* key = member(*v, "vonoKey");
    if (key && key->is_string()) chat.written_.insert(current_key(key->get_ref<const std::string&>()));
  }
  return chat;
}

// The key is marked as written before the file is opened, so a failed open still makes later
// writes with that key do nothing. Body fields are copied after the fixed fields, so a body field
// with the same name replaces one of them. The line is appended in one write with O_APPEND; a new
// file gets mode 0600.
void VonoChat::write(const std::string& key, const Value& timestamp, const Value& body) {
  if (!written_.insert(key).second) return;
  Value line = object();
  line["vonoKey"] = key;
  line["sessionId"] = sid_;
  line["cwd"] = cwd_;
  line["timestamp"] = timestamp;
  if (body.is_object())
    for (const auto& [k, v] : body.items()) line[k] = v;
  std::string text = json::compact(line);
  text.push_back('\n');
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_all(fd, text);
  ::close(fd);
}

namespace {

// A user-role entry. origin.kind is "human" for typed text (user) and "tev" for notes that the
// core adds (note).
Value user_body(std::string_view origin, std::string_view text) {
  Value body = object();
  body["type"] = "user";
  body["origin"] = object();
  body["origin"]["kind"] = std::string(origin);
  body["message"] = object();
  body["message"]["role"] = "user";
  body["message"]["content"] = std::string(text);
  return body;
}

}  // namespace

void VonoChat::user(const std::string& key, const Value& timestamp, std::string_view text) {
  write(key, timestamp, user_body("human", text));
}

void VonoChat::note(const std::string& key, const Value& timestamp, std::string_view text) {
  write(key, timestamp, user_body("tev", text));
}

void VonoChat::assistant(const std::string& key, const Value& timestamp, std::string_view model,
                         const Value& content, const std::optional<Value>& usage) {
  Value body = object();
  body["type"] = "assistant";
  body["message"] = object();
  body["message"]["role"] = "assistant";
  body["message"]["model"] = std::string(model);
  body["message"]["content"] = content;
  if (usage) body["message"]["usage"] = *usage;
  write(key, timestamp, body);
}

// Anything other than a JSON array, or a missing file, leaves the ledger empty.
MessageLedger MessageLedger::load(std::string path) {
  MessageLedger ledger(std::move(path));
  if (auto bytes = streams::read_bytes(ledger.path_)) {
    auto v = json::parse(*bytes);
    if (v && v->is_array())
      for (auto& m : *v) ledger.messages.push_back(std::move(m));
  }
  return ledger;
}

// Writes to "<path>.tmp-<pid>" and renames over the path only after a complete write, so readers
// see either the old list or the whole new one.
void MessageLedger::save() const {
  make_dirs(parent_of(path_));
  Value list = Value::array();
  for (const auto& m : messages) list.push_back(m);
  const std::string tmp = fmt::format("{}.tmp-{}", path_, ::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool ok = write_all(fd, json::compact(list));
  ::close(fd);
  if (ok) ::rename(tmp.c_str(), path_.c_str());
}

// Removes every held message with that commandId. When nothing matched, the file is left
// untouched. When the list ends up empty, the file is deleted rather than saved as "[]".
void MessageLedger::drop_message(std::string_view command_id) {
  const std::size_t before = messages.size();
  std::erase_if(messages, [&](const Value& m) { return text_is(member(m, "commandId"), command_id); });
  if (messages.size() == before) return;
  if (!messages.empty())
    save();
  else
    ::unlink(path_.c_str());
}

// ---- Tool calls ----

namespace {

// POSIX normalisation of a path as text: "." and empty pieces dropped, ".." taking the
// piece before it (kept at the start of a relative path).
std::string normalise(std::string_view p) {
  if (p.empty()) return ".";
  const bool absolute = p.front() == '/';
  std::vector<std::string_view> kept;
  std::size_t pos = 0;
  // The `<=` makes the loop read the last piece after the final slash; `pos` then moves past the
  // end and the loop stops.
  while (pos <= p.size()) {
    std::size_t slash = p.find('/', pos);
    if (slash == std::string_view::npos) slash = p.size();
    const std::string_view piece = p.substr(pos, slash - pos);
    pos = slash + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (!kept.empty() && kept.back() != "..")
        kept.pop_back();
      else if (!absolute)
        kept.push_back(piece);
      continue;
    }
    kept.push_back(piece);
  }
  std::string out = fmt::format("{}{}", absolute ? "/" : "", fmt::join(kept, "/"));
  if (out.empty()) out = ".";
  if (p.back() == '/' && out.back() != '/') out.push_back('/');
  return out;
}

}  // namespace

// Maps a vono tool call to a Claude-style (name, input) pair. Arguments are used only when they
// are a string holding a JSON object or array; anything else gives {}. Example: tool "read_file",
// args "{\"path\":\"src/../a.c\"}", root "/w" gives ("Read",
// {"path":"src/../a.c","file_path":"/w/a.c"}). Tool names not in the table keep their vono name.
std::pair<std::string, Value> to_tool_call(std::string_view tool, const Value* args, std::string_view root) {
  Value a = object();
  if (args && args->is_string()) {
    auto parsed = json::parse(args->get_ref<const std::string&>());
    if (parsed && (parsed->is_object() || parsed->is_array())) a = std::move(*parsed);
  }
  if (tool == "search") {
    // search: the text form of each entry in "paths" is joined with ", " into "path", which serves
    // only for display.
    if (const Value* paths = member(a, "paths"); paths && paths->is_array()) {
      std::vector<std::string> texts;
      for (const auto& e : *paths) texts.push_back(js(e));
      a = spread(&a);
      a["path"] = fmt::format("{}", fmt::join(texts, ", "));
    }
  } else if (tool == "read_skill") {
    // read_skill: "name" is copied to "skill", and an existing "skill" is removed when there is no
    // name.
    a = spread(&a);
    if (a.contains("name"))
      a["skill"] = a["name"];
    else
      a.erase("skill");
  } else if (tool == "write_todos") {
    if (const Value* todos = member(a, "todos"); todos && todos->is_array()) {
      Value list = Value::array();
      for (const auto& t : *todos) {
        Value item = spread(&t);
        if (const Value* text = member(t, "text"))
          item["content"] = *text;
        else
          item.erase("content");
        list.push_back(std::move(item));
      }
      a = spread(&a);
      a["todos"] = std::move(list);
    }
  }

  std::string path;
  // search's "path" is the joined display list and not a file, so search takes only "file_path".
  if (const Value* p = member(a, "path"); p && p->is_string() && tool != "search")
    path = p->get<std::string>();
  else if (const Value* f = member(a, "file_path"); f && f->is_string())
    path = f->get<std::string>();

  static const std::map<std::string_view, std::string_view> NAMES = {
      {"bash", "Bash"},       {"grep", "Grep"},       {"glob", "Glob"},         {"search", "Grep"},
      {"read_file", "Read"},  {"edit_file", "Edit"},  {"write_file", "Write"},  {"read_skill", "Skill"},
      {"write_todos", "TodoWrite"}};
  auto named = NAMES.find(tool);
  std::string name(named == NAMES.end() ? tool : named->second);

  // Without a path the (possibly reshaped) arguments are returned as they are.
  if (path.empty()) return {std::move(name), std::move(a)};
  Value input = spread(&a);
  // An absolute path is kept as given; a relative one is joined to root and normalised.
  if (path.front() == '/')
    input["file_path"] = path;
  else
    input["file_path"] = normalise(root.empty() ? path : fmt::format("{}/{}", root, path));
  return {std::move(name), std::move(input)};
}

// The first non-blank string among description, file_path, command and pattern, taken up to its
// first newline and cut to 120 units by ledger_write::js_slice. Returns "" when none of them
// qualifies.
std::string tool_label(const Value& input) {
  for (std::string_view key : {"description", "file_path", "command", "pattern"}) {
    const Value* v = member(input, key);
    if (!v || !v->is_string()) continue;
    const std::string& text = v->get_ref<const std::string&>();
    if (utf8::js_trim(text).empty()) continue;
    const std::string_view first = std::string_view(text).substr(0, text.find('\n'));
    return std::string(ledger_write::js_slice(first, 120));
  }
  return {};
}

// Builds Claude-style hunks from an edit tool's text output. Start numbers come from the "changed
// line(s): …" line, one per range, using the first number of "12-15". Text from the first "@@"
// line onward is split at each header line, and only lines starting with '-', '+' or ' ' are kept.
// Example: "changed lines: 3, 10-12\n@@\n-a\n+b\n c\n@@\n+d" gives {start 3, old 2, new 2} and
// {start 10, old 0, new 1}.
Value structured_patch(std::string_view output) {
  static const rx::Regex changed_rx(R"(^changed lines?: (.+)$)", rx::MULTILINE);
  static const rx::Regex number_rx(R"(([0-9]+)(?:-[0-9]+)?)");
  static const rx::Regex first_rx(R"(^@@)", rx::MULTILINE);
  static const rx::Regex header_rx(R"(^@@.*$)", rx::MULTILINE);
  std::vector<double> starts;
  if (auto m = changed_rx.find(output))
    for (const auto& n : number_rx.find_all(m->group(1))) {
      const std::string digits(n.group(1));
      starts.push_back(std::strtod(digits.c_str(), nullptr));
    }
  Value hunks = Value::array();
  auto first = first_rx.find(output);
  // Output with no "@@" line has no hunks.
  if (!first) return hunks;
  auto pieces = header_rx.split(output.substr(first->start()));
  // The piece before the first header is skipped.
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    const std::string_view piece = pieces[i];
    while (pos <= piece.size()) {
      std::size_t nl = piece.find('\n', pos);
      if (nl == std::string_view::npos) nl = piece.size();
      const std::string_view line = piece.substr(pos, nl - pos);
      if (!line.empty() && (line[0] == '-' || line[0] == '+' || line[0] == ' ')) lines.emplace_back(line);
      pos = nl + 1;
    }
    // A hunk with no diff lines is dropped and does not use up a start number, because the index
    // is the count of hunks kept so far.
    if (lines.empty()) continue;
    const std::size_t n = hunks.size();
    // Hunk n takes the n-th start number, else the first one, else 1. The old and new starts are
    // both set to that one number.
    const double start = n < starts.size() ? starts[n] : !starts.empty() ? starts[0] : 1;
    std::size_t old_lines = 0, new_lines = 0;
    for (const auto& l : lines) {
      // Context lines count on both sides; '-' lines only on the old side and '+' lines only on
      // the new.
      if (l[0] != '+') ++old_lines;
      if (l[0] != '-') ++new_lines;
    }
    Value hunk = object();
    hunk["oldStart"] = store::js_number(start);
    hunk["newStart"] = store::js_number(start);
    hunk["oldLines"] = old_lines;
    hunk["newLines"] = new_lines;
    hunk["lines"] = lines;
    hunks.push_back(std::move(hunk));
  }
  return hunks;
}

// The used-context token count at which turn_completed asks for compaction. Absent, unparsable,
// non-finite or zero text gives 100000; otherwise the parsed number is used, so "50000" gives
// 50000.
double compact_limit(const std::optional<std::string>& text) {
  if (!text) return 100000;
  const auto d = store::decimal_number(*text);
  if (!d || !std::isfinite(*d) || *d == 0) return 100000;
  return *d;
}

// ---- The session ----

namespace {

// Any mode other than "bypass" or "auto" gets the ":ask-me" profile.
std::string profile_of(std::string_view mode) {
  if (mode == "bypass") return ":unrestricted";
  if (mode == "auto") return ":auto-review";
  return ":ask-me";
}

bool is_kind(const std::optional<std::string>& kind, std::string_view k) { return kind && *kind == k; }

}  // namespace

// The ledger lives at <state>/stream/<sid>.tin, and the chat is loaded only when a transcript path
// is given. Request ids start at the creation time in ms times 1000. Example: created_ms 1700
// makes the first id 1700001.
VonoSession::VonoSession(std::string sid_, VonoOptions options_, std::int64_t created_ms)
    : sid(std::move(sid_)), options(std::move(options_)) {
  if (options.state_folder)
    ledger = MessageLedger::load(fmt::format("{}/stream/{}.tin", *options.state_folder, sid));
  if (options.transcript) chat = VonoChat::load(*options.transcript, sid, options.cwd);
  model = options.model;
  next_id = static_cast<std::uint64_t>(std::max<std::int64_t>(created_ms, 0)) * 1000;
}

std::unique_ptr<VonoSession> VonoSession::make(std::string sid, VonoOptions options) {
  return std::make_unique<VonoSession>(std::move(sid), std::move(options), clock_ms());
}

// Builds a JSON-RPC request. Without a given id it takes the next number. The method is recorded
// in `pending` under the compact JSON of the id, so `response` can tell which request an answer
// belongs to. String ids from control requests are recorded the same way.
Value VonoSession::rpc(std::string_view method, Value params, std::optional<Value> id) {
  if (!id) id = Value(++next_id);
  pending[json::compact(*id)] = std::string(method);
  Value msg = object();
  msg["jsonrpc"] = "2.0";
  msg["id"] = std::move(*id);
  msg["method"] = std::string(method);
  msg["params"] = std::move(params);
  return msg;
}

// Base params for one command: a fresh uuid7 commandId and the session id.
Value VonoSession::command(std::int64_t ms) const {
  Value params = object();
  params["commandId"] = uuid7(ms);
  params["sessionId"] = sid;
  return params;
}

// An attached session is already running on the host: no handshake is sent, it becomes ready at
// once and the held messages are queued. Because `ready` is set directly there, on_ready's effort
// frame is not sent. Otherwise initialize, the id-less initialized notification and session/resume
// (without past items) or session/start are queued, and readiness comes later from the handshake
// response or session/started.
void VonoSession::boot() {
  if (options.attached) {
    ready = true;
    send_held();
    return;
  }
  Value init = object();
  init["clientInfo"] = object();
  init["clientInfo"]["name"] = "tev";
  init["clientInfo"]["version"] = "0";
  outbox.push_back(rpc("initialize", std::move(init)));
  Value initialized = object();
  initialized["jsonrpc"] = "2.0";
  initialized["method"] = "initialized";
  outbox.push_back(std::move(initialized));
  Value params = command(clock_ms());
  if (options.resume) {
    params["excludeItems"] = true;
    params["permissionProfile"] = profile_of(options.mode);
    outbox.push_back(rpc("session/resume", std::move(params)));
  } else {
    params["workspaceRoot"] = options.cwd;
    params["permissionProfile"] = profile_of(options.mode);
    outbox.push_back(rpc("session/start", std::move(params)));
  }
}

// The message is saved in the ledger before anything else, under a uuid7 that doubles as its
// commandId. Before the session is ready nothing is returned; send_held carries the message later.
std::optional<Value> VonoSession::user(std::string_view text, std::optional<std::string_view> uuid) {
  const std::string id = uuid7(clock_ms());
  Value entry = object();
  entry["commandId"] = id;
  entry["text"] = std::string(text);
  if (uuid && !uuid->empty()) entry["uuid"] = std::string(*uuid);
  if (ledger) {
    ledger->messages.push_back(std::move(entry));
    ledger->save();
  }
  if (!ready) return std::nullopt;
  return turn_start(id, text);
}

// The commandId is the ledger entry's id; turn/started or turn/unqueued carrying it removes the
// entry. The request asks with ifBusy "queue".
Value VonoSession::turn_start(std::string_view command_id, std::string_view text) {
  Value params = object();
  params["commandId"] = std::string(command_id);
  params["sessionId"] = sid;
  Value part = object();
  part["type"] = "text";
  part["text"] = std::string(text);
  params["input"] = Value::array({part});
  params["ifBusy"] = "queue";
  return rpc("turn/start", std::move(params));
}

// Queues a turn/start for every held message in ledger order, each with its original commandId.
void VonoSession::send_held() {
  if (!ledger) return;
  const std::vector<Value> held = ledger->messages;
  for (const auto& m : held)
    outbox.push_back(turn_start(reducer::s_of(member(m, "commandId")), reducer::s_of(member(m, "text"))));
}

// Runs its body once. The configured effort is queued before the held messages, so those turns go
// out after the effort change.
void VonoSession::on_ready() {
  if (ready) return;
  ready = true;
  if (options.effort && !options.effort->empty()) outbox.push_back(effort_frame(*options.effort));
  send_held();
}

// Passing the control request's id makes the answer land in `replies` under that id.
Value VonoSession::effort_frame(std::string_view effort, std::optional<Value> id) {
  Value params = command(clock_ms());
  params["reasoningEffort"] = std::string(effort);
  return rpc("session/setReasoningEffort", std::move(params), std::move(id));
}

// Handles two control subtypes and returns the frame to send, or nothing. set_effort is refused
// before ready; the effort text goes through tpl, so a missing effort becomes "undefined".
// cancel_async_message drops the matching held message and sends turn/unqueue for its commandId;
// `response` then reports cancelled:true.
std::optional<Value> VonoSession::control(std::string_view request_id, const Value& body) {
  const Value* subtype = member(body, "subtype");
  if (text_is(subtype, "set_effort")) {
    if (!ready) return std::nullopt;
    const std::string effort = tpl(member(body, "effort"));
    options.effort = effort;
    return effort_frame(effort, Value(std::string(request_id)));
  }
  if (text_is(subtype, "cancel_async_message")) {
    if (!ledger) return std::nullopt;
    const Value* wanted = member(body, "message_uuid");
    const Value* found = nullptr;
    for (const auto& m : ledger->messages) {
      const Value* uuid = member(m, "uuid");
      // Picks the first held message whose uuid equals message_uuid. When the body has no
      // message_uuid, it picks the first message without a uuid.
      if ((!uuid && !wanted) || (uuid && wanted && *uuid == *wanted)) {
        found = &m;
        break;
      }
    }
    if (!found) return std::nullopt;
    const std::string command_id = reducer::s_of(member(*found, "commandId"));
    ledger->drop_message(command_id);
    Value params = command(clock_ms());
    params["turnId"] = command_id;
    return rpc("turn/unqueue", std::move(params), Value(std::string(request_id)));
  }
  return std::nullopt;
}

// Handles "/effort", "/effort <level>" and "/compact" inside the core instead of sending them as a
// turn; returns false for any other text. Both the typed command and the answer note go to the
// transcript under "command:<uuid>" with ":u" and ":n". A level outside a non-empty `efforts` list
// only produces a note. A valid level is stored and is sent now when ready, otherwise by on_ready.
// "/compact x" also matches, and its word is ignored.
bool VonoSession::handle_locally(std::string_view text) {
  static const rx::Regex local_rx(R"(^/(effort|compact)(?:\s+(\S+))?\s*$)");
  const std::string_view trimmed = utf8::trim(text);
  auto m = local_rx.find(trimmed);
  if (!m) return false;
  const std::int64_t ms = clock_ms();
  const Value time = util::iso_from_ms(ms);
  const std::string key = "command:" + uuid7(ms);
  if (chat) chat->user(key + ":u", time, trimmed);
  auto note = [&](const std::string& text) {
    if (chat) chat->note(key + ":n", time, text);
  };
  const std::string levels = fmt::format("{}", fmt::join(options.efforts, ", "));
  if (m->group(1) == "compact") {
    if (ready)
      outbox.push_back(rpc("session/compact", command(ms)));
    else
      note("The session is reopening and cannot be compacted yet.");
  } else if (m->has(2)) {
    const std::string level(m->group(2));
    if (!options.efforts.empty() &&
        std::find(options.efforts.begin(), options.efforts.end(), level) == options.efforts.end()) {
      note(fmt::format("This model has no level {}. Levels: {}.", level, levels));
    } else {
      if (ready) outbox.push_back(effort_frame(level));
      options.effort = level;
      note(fmt::format("Effort of this session: {}.", level));
    }
  } else {
    note(fmt::format("Type /effort followed by a level{}.", options.efforts.empty() ? std::string() : ": " + levels));
  }
  return true;
}

// Builds the permission prompt. Its id is "<approvalId>~<sourceIndex>", using tpl, so "a1" with
// index 2 gives "a1~2" and a missing index gives "a1~null". The prompt input text is rawArgs, else
// subject, cut to 2000 by reducer::short_text.
reducer::Perm VonoSession::perm_of(std::string_view cwd, const Value& params, std::int64_t ms) {
  const std::string tool = reducer::s_of(member(params, "toolName"));
  auto [name, input] = to_tool_call(tool, member(params, "rawArgs"), cwd);
  const Value* source = member(member(params, "currentRequirementId"), "sourceIndex");
  const Value index = source ? *source : Value(nullptr);
  std::string suffix;
  if (const Value* stages = member(member(params, "subject"), "stages"); stages && stages->is_array()) {
    for (const auto& stage : *stages) {
      const Value* at = member(member(stage, "requirementId"), "sourceIndex");
      // A stage belongs to the current requirement when its sourceIndex equals the current one, or
      // when both are missing. The " · stage k/n" suffix is added only when that stage's
      // totalStages is greater than 1.
      if (!(at ? *at == index : index.is_null())) continue;
      const Value* total = member(stage, "totalStages");
      if (total && total->is_number() && total->get<double>() > 1)
        suffix = fmt::format(" · stage {}/{}", tpl(member(stage, "position")), js(*total));
      break;
    }
  }
  reducer::Perm perm;
  perm.id = fmt::format("{}~{}", tpl(member(params, "approvalId")), tpl(&index));
  perm.tool = reducer::tool_line(name, &input) + suffix;
  const Value* shown = given(member(params, "rawArgs"));
  if (!shown) shown = given(member(params, "subject"));
  perm.input = reducer::short_text(shown, 2000);
  perm.input_value = std::move(input);
  perm.since = ms;
  return perm;
}

// The text before '~' in the permission id is the approval id. Allowing picks the choice with
// choiceId allow_once, or decision approved with scope once. Denying prefers choiceId abort, then
// decision abort or denied. With no fitting choice nothing is sent. Feedback goes only with a
// denial, and only when the chosen choice accepts feedback. The stored approval stays until
// approval/resolved or turn/completed removes it.
std::optional<Value> VonoSession::respond(std::string_view request_id, bool allow,
                                          const std::optional<std::string>& message, std::int64_t ms) {
  const std::string approval_id(request_id.substr(0, request_id.find('~')));
  auto found = approvals.find(approval_id);
  if (found == approvals.end()) return std::nullopt;
  const Value& approval = found->second;
  const Value* choices = member(approval, "availableChoices");
  const Value* choice = nullptr;
  if (choices && choices->is_array()) {
    auto pick = [&](auto&& pred) -> const Value* {
      for (const auto& c : *choices)
        if (pred(c)) return &c;
      return nullptr;
    };
    if (allow) {
      choice = pick([](const Value& c) {
        return text_is(member(c, "choiceId"), "allow_once") ||
               (text_is(member(c, "decision"), "approved") && text_is(member(c, "scope"), "once"));
      });
    } else {
      choice = pick([](const Value& c) { return text_is(member(c, "choiceId"), "abort"); });
      if (!choice)
        choice = pick([](const Value& c) {
          return text_is(member(c, "decision"), "abort") || text_is(member(c, "decision"), "denied");
        });
    }
  }
  if (!choice) return std::nullopt;
  Value params = command(clock_ms());
  params["approvalId"] = approval_id;
  if (const Value* id = member(*choice, "choiceId")) params["choiceId"] = *id;
  if (const Value* req = member(approval, "currentRequirementId")) params["requirementId"] = *req;
  if (!allow && message && !message->empty() && transcripts::truthy(member(*choice, "acceptsFeedback")))
    params["feedback"] = *message;
  // Only the prompt being shown is cleared; the kind then reflects the answer before the host
  // confirms it.
  if (perm && perm->id == request_id) {
    perm.reset();
    set_kind(allow ? "running" : "thinking", ms);
  }
  return rpc("approval/decide", std::move(params));
}

// Going from no kind to a kind starts a new turn: turnStart is stamped and the reasoning summary
// is cleared. `since` and kind_changed move only when the kind really changes, while `dirty` is
// always set. The tool view survives only "running" and "awaiting_permission".
void VonoSession::set_kind(std::optional<std::string_view> kind, std::int64_t ms) {
  if (kind && !active.kind) {
    active.turn_start = ms;
    active.view.set("sum", std::nullopt);
  }
  const bool differs = kind.has_value() != active.kind.has_value() || (kind && *kind != *active.kind);
  if (differs) {
    active.kind = kind ? std::optional<std::string>(std::string(*kind)) : std::nullopt;
    active.since = ms;
    kind_changed = true;
  }
  dirty = true;
  if (kind && (*kind == "running" || *kind == "awaiting_permission")) return;
  clear_tool_view();
}

void VonoSession::clear_tool_view() {
  active.view.set("tool", std::nullopt);
  active.view.set("label", std::nullopt);
  active.view.set("toolUseId", std::nullopt);
  dirty = true;
}

// Returns nothing while idle. "background" is always an empty array, and only view pairs that hold
// a value are included.
std::optional<Value> VonoSession::active_view() const {
  if (!active.kind) return std::nullopt;
  Value out = object();
  out["kind"] = *active.kind;
  out["since"] = active.since;
  out["turnStart"] = active.turn_start;
  out["background"] = Value::array();
  for (const auto& [k, v] : active.view.pairs)
    if (v) out[k] = *v;
  return out;
}

// ---- The notification feed ----

std::optional<reducer::Update> VonoSession::feed(const Value& line, std::int64_t now_ms) {
  const Value* id = member(line, "id");
  const Value* method = member(line, "method");
  if (id && transcripts::truthy(method)) {
    Value reply = object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = *id;
    reply["result"] = object();
    outbox.push_back(std::move(reply));
  }
  if (!transcripts::truthy(method)) return response(line);
  if (!method->is_string()) return std::nullopt;
  static const Value EMPTY = Value::object();
  const Value* params = given(member(line, "params"));
  if (!params) params = &EMPTY;
  std::int64_t at = now_ms;
  if (const Value* emitted = member(line, "emittedAtMs"); emitted && emitted->is_number()) {
    const double d = std::trunc(emitted->get<double>());
    at = std::isfinite(d) ? static_cast<std::int64_t>(std::clamp(d, -8.64e15, 8.64e15)) : now_ms;
  }
  return notification(method->get_ref<const std::string&>(), *params, now_ms, Value(util::iso_from_ms(at)));
}

std::optional<reducer::Update> VonoSession::notification(std::string_view method, const Value& params,
                                                         std::int64_t now_ms, const Value& line_time) {
  // Readiness can come either from this notification or from the handshake response; on_ready
  // keeps the second one from sending held messages again.
  if (method == "session/started") {
    const Value* session = member(params, "session");
    if (const Value* id = member(session, "modelId"); transcripts::truthy(id)) model = js(*id);
    on_ready();
    reducer::Update u;
    u.init = std::pair{model, reducer::s_of(member(member(session, "approvalMode"), "mode"))};
    u.state = "awaiting_input";
    return u;
  }
  if (method == "turn/started" || method == "turn/unqueued") {
    // The message has reached the host, so it leaves the ledger whether it started or was
    // unqueued. Only turn/started changes state.
    if (const Value* cid = member(params, "commandId"); transcripts::truthy(cid) && ledger)
      ledger->drop_message(js(*cid));
    if (method == "turn/unqueued") return std::nullopt;
    set_kind("thinking", now_ms);
    reducer::Update u;
    // A pending permission keeps the awaiting_permission state when a queued turn starts.
    u.state = perm ? "awaiting_permission" : "running";
    return u;
  }
  if (method == "item/started") {
    const Value* item = given(member(params, "item"));
    return item_started(item ? *item : object(), now_ms, line_time);
  }
  if (method == "item/delta") return item_delta(params);
  if (method == "item/completed") {
    const Value* item = given(member(params, "item"));
    return item_completed(item ? *item : object(), now_ms, line_time);
  }
  if (method == "turn/completed") return turn_completed(params, now_ms, line_time);
  if (method == "approval/request" || method == "approval/updated" || method == "approval/resolved")
    return approval(method, params, now_ms);
  if (method == "session/contextUsage") context_usage(params, line_time);
  return std::nullopt;
}

// Only string kinds are handled. compaction shows a label, agentMessage resets its accumulated
// text, and reasoning switches to thinking unless a prompt is pending. toolCall remembers (tool,
// callId or itemId) for item_completed and writes the tool_use line under "use:<id>".
// item_completed writes the same key, so VonoChat's key check leaves only one of the two lines.
std::optional<reducer::Update> VonoSession::item_started(const Value& item, std::int64_t now_ms,
                                                         const Value& line_time) {
  const std::string id = reducer::s_of(member(item, "itemId"));
  const Value* kind = member(item, "kind");
  if (!kind || !kind->is_string()) return std::nullopt;
  const std::string& k = kind->get_ref<const std::string&>();
  if (k == "compaction") {
    set_kind("thinking", now_ms);
    active.view.set("label", Value("Compacting context"));
    reducer::Update u;
    u.tool = "Compacting context";
    u.state = "running";
    return u;
  }
  if (k == "agentMessage") {
    texts.erase(id);
    set_kind("writing", now_ms);
    reducer::Update u;
    u.text = reducer::Text{"", false};
    return u;
  }
  if (k == "toolCall") {
    const std::string tool = reducer::s_of(member(item, "tool"));
    const Value* args = given(member(item, "args"));
    if (!args) args = given(member(item, "arguments"));
    auto [name, input] = to_tool_call(tool, args, options.cwd);
    const Value* call = given(member(item, "callId"));
    const std::string call_id = call ? js(*call) : id;
    tool_calls[id] = {tool, call_id};
    const Value* recorded = given(member(item, "recordedAt"));
    if (chat) {
      Value block = object();
      block["type"] = "tool_use";
      block["id"] = call_id;
      block["name"] = name;
      block["input"] = input;
      chat->assistant("use:" + id, recorded ? *recorded : line_time, model, Value::array({block}), std::nullopt);
    }
    // A pending permission prompt is not replaced by "running" when a tool starts.
    if (!is_kind(active.kind, "awaiting_permission")) set_kind("running", now_ms);
    active.view.set("tool", Value(name));
    active.view.set("label", Value(tool_label(input)));
    dirty = true;
    reducer::Update u;
    u.tool = reducer::tool_line(name, &input);
    return u;
  }
  if (k == "reasoning" && !is_kind(active.kind, "awaiting_permission")) set_kind("thinking", now_ms);
  return std::nullopt;
}

// The field defaults to "text" when absent. Text deltas accumulate per item id, and the whole text
// so far is sent each time. "summary.*" deltas accumulate per "<item>:<field>" and feed the "sum"
// view; other fields are ignored.
std::optional<reducer::Update> VonoSession::item_delta(const Value& params) {
  const Value* f = given(member(params, "field"));
  const std::string field = f ? js(*f) : std::string("text");
  const std::string id = reducer::s_of(member(params, "itemId"));
  const std::string delta = reducer::s_of(member(params, "delta"));
  if (field == "text") {
    std::string& text = texts[id];
    text += delta;
    reducer::Update u;
    u.text = reducer::Text{text, false};
    return u;
  }
  if (field.size() >= 8 && field.starts_with("summary.")) {
    const std::string key = id + ":" + field;
    std::string& text = texts[key];
    text += delta;
    // Once more than 400 units are collapsed, the first 400 can change no more: they are
    // kept rather than collapsed again on every delta.
    std::string sum;
    // Once the collapsed text passes 400 units its first 400 are frozen in sums_done_ and reused,
    // instead of collapsing the growing text on every delta.
    if (auto done = sums_done_.find(key); done != sums_done_.end()) {
      sum = done->second;
    } else {
      const std::string collapsed = ledger_write::collapse_spaces(text);
      sum = std::string(ledger_write::js_slice(collapsed, 400));
      if (ledger_write::js_len(collapsed) > 400) sums_done_.emplace(key, sum);
    }
    const Value* current = active.view.get("sum");
    if (!sum.empty() && !text_is(current, sum)) {
      active.view.set("sum", Value(sum));
      dirty = true;
    }
  }
  return std::nullopt;
}

// approval/request stores the params and shows a prompt. approval/updated merges the new fields
// over the stored ones and shows a prompt only when the requirement changed, for example the id
// moving from "a~0" to "a~1". approval/resolved forgets the approval and clears the prompt only
// when the prompt belongs to it; policyResult "allow" resumes as running, anything else as
// thinking.
std::optional<reducer::Update> VonoSession::approval(std::string_view method, const Value& params,
                                                     std::int64_t now_ms) {
  const std::string key = tpl(member(params, "approvalId"));
  reducer::Update u;
  if (method == "approval/request") {
    approvals[key] = params;
    perm = perm_of(options.cwd, params, now_ms);
    auto [name, input] = to_tool_call(reducer::s_of(member(params, "toolName")), member(params, "rawArgs"), options.cwd);
    set_kind("awaiting_permission", now_ms);
    active.view.set("tool", Value(name));
    active.view.set("label", Value(tool_label(input)));
    u.permission = reducer::Change<reducer::Perm>::to(*perm);
    u.state = "awaiting_permission";
    return u;
  }
  if (method == "approval/updated") {
    auto found = approvals.find(key);
    if (found == approvals.end()) return std::nullopt;
    Value merged = spread(&found->second);
    const Value update = spread(&params);
    for (const auto& [k, v] : update.items()) merged[k] = v;
    // The earlier requirement as the permission id names it: an absent one is "null" there.
    const Value* prev = given(member(member(found->second, "currentRequirementId"), "sourceIndex"));
    const Value prev_index = prev ? *prev : Value(nullptr);
    found->second = merged;
    reducer::Perm p = perm_of(options.cwd, merged, now_ms);
    // The same requirement as before means the prompt already on screen stays as it is.
    if (p.id == fmt::format("{}~{}", key, tpl(&prev_index))) return std::nullopt;
    perm = p;
    set_kind("awaiting_permission", now_ms);
    u.permission = reducer::Change<reducer::Perm>::to(std::move(p));
    u.state = "awaiting_permission";
    return u;
  }
  // approval/resolved
  approvals.erase(key);
  if (!perm || !perm->id.starts_with(key + "~")) return std::nullopt;
  perm.reset();
  set_kind(text_is(member(params, "policyResult"), "allow") ? "running" : "thinking", now_ms);
  u.permission = reducer::Change<reducer::Perm>::cleared();
  u.state = "running";
  return u;
}

// The window size is kept whenever it is given. A used count above a known non-zero window is
// ignored. Otherwise it becomes ctx_used, which turn_completed compares with the compaction limit,
// and is written as usage under "ctx:<viewCursor>", once per cursor, when a model and a chat
// exist.
void VonoSession::context_usage(const Value& params, const Value& line_time) {
  if (const Value* w = member(params, "windowTokens"); w && w->is_number()) ctx_window = w->get<double>();
  const Value* used = member(params, "usedTokens");
  if (!used || !used->is_number()) return;
  const double n = used->get<double>();
  if (ctx_window && *ctx_window != 0 && n > *ctx_window) return;
  ctx_used = n;
  if (model.empty() || !chat) return;
  Value usage = object();
  usage["input_tokens"] = store::js_number(ctx_used);
  chat->assistant("ctx:" + tpl(member(params, "viewCursor")), line_time, model, Value::array(), usage);
}

// The method is known only for ids recorded by rpc. Answers to string ids (control requests) are
// stored in `replies` with ok, error or response; a successful turn/unqueue reports
// cancelled:true. Errors are always printed to stderr with the first 8 characters of the session
// id. Only errors of session/start, session/resume and turn/start also add a transcript note and
// return the session to awaiting_input.
std::optional<reducer::Update> VonoSession::response(const Value& line) {
  static const Value NONE = nullptr;
  const Value* id_p = member(line, "id");
  const Value& id = id_p ? *id_p : NONE;
  std::optional<std::string> method;
  if (auto it = pending.find(json::compact(id)); it != pending.end()) {
    method = std::move(it->second);
    pending.erase(it);
  }
  const Value* error = member(line, "error");
  if (!transcripts::truthy(error)) error = nullptr;
  if (id.is_string()) {
    Value reply = object();
    if (error) {
      const Value* message = given(member(*error, "message"));
      reply["ok"] = false;
      reply["error"] = message ? js(*message) : std::string("Vono error");
    } else {
      reply["ok"] = true;
      if (method == "turn/unqueue") {
        reply["response"] = object();
        reply["response"]["cancelled"] = true;
      } else if (const Value* result = member(line, "result")) {
        reply["response"] = *result;
      }
    }
    replies[id.get<std::string>()] = std::move(reply);
  }
  const bool handshake = method == "session/start" || method == "session/resume";
  if (error) {
    // An error whose id is unknown is reported as "command".
    const std::string what = method.value_or("command");
    const std::string out = fmt::format("Vono session {}: {} failed: {}\n", ledger_write::js_slice(sid, 8), what,
                                        reducer::short_text(error, 200));
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
    if (!handshake && method != "turn/start") return std::nullopt;
    const Value* message = given(member(*error, "message"));
    const std::string text = reducer::short_text(message ? message : error, 300);
    if (chat)
      chat->note("error:" + (id.is_null() ? std::string("null") : js(id)), Value(util::iso_from_ms(clock_ms())),
                 fmt::format("Vono reported an error during {}: {}", what, text));
    reducer::Update u;
    u.tool = "";
    u.state = "awaiting_input";
    return u;
  }
  // A successful handshake answer makes the session ready and sends the model and approval mode as
  // init.
  if (!handshake) return std::nullopt;
  const Value* session = member(member(line, "result"), "session");
  if (const Value* m = member(session, "modelId"); transcripts::truthy(m)) model = js(*m);
  on_ready();
  reducer::Update u;
  u.init = std::pair{model, reducer::s_of(member(member(session, "approvalMode"), "mode"))};
  u.state = "awaiting_input";
  return u;
}

// ---- Item and turn completion ----

std::optional<reducer::Update> VonoSession::item_completed(const Value& item, std::int64_t now_ms,
                                                           const Value& line_time) {
  const std::string id = reducer::s_of(member(item, "itemId"));
  const Value* recorded = given(member(item, "recordedAt"));
  const Value time = recorded ? *recorded : line_time;
  const Value* kind_v = member(item, "kind");
  if (!kind_v || !kind_v->is_string()) return std::nullopt;
  const std::string& kind = kind_v->get_ref<const std::string&>();

  if (kind == "userMessage") {
    if (chat) chat->user("user:" + id, time, reducer::s_of(member(item, "text")));
    return std::nullopt;
  }
  if (kind == "reasoning") {
    const Value* summary = member(item, "summary");
    std::string text;
    // An array summary is joined with newlines; blank text writes nothing.
    if (summary && summary->is_array()) {
      std::vector<std::string> parts;
      for (const auto& e : *summary) parts.push_back(js(e));
      text = fmt::format("{}", fmt::join(parts, "\n"));
    } else {
      text = reducer::s_of(summary);
    }
    const std::string_view trimmed = utf8::js_trim(text);
    if (!trimmed.empty() && chat) {
      Value block = object();
      block["type"] = "thinking";
      block["thinking"] = std::string(trimmed);
      chat->assistant("sum:" + id, time, model, Value::array({block}), std::nullopt);
    }
    return std::nullopt;
  }
  // Compaction writes a summary line and a compact_boundary line, resets ctx_used to 0 and ends
  // the activity without going through set_kind. The next set_kind therefore starts fresh turn
  // timing.
  if (kind == "compaction") {
    if (chat) {
      Value line = object();
      line["type"] = "user";
      line["isCompactSummary"] = true;
      line["message"] = object();
      line["message"]["role"] = "user";
      line["message"]["content"] = "The Vono session context was compacted.";
      chat->write("compact:" + id, time, line);
      Value boundary = object();
      boundary["type"] = "system";
      boundary["subtype"] = "compact_boundary";
      chat->write("compact-boundary:" + id, time, boundary);
    }
    ctx_used = 0;
    if (active.kind) {
      active.kind.reset();
      active.since = now_ms;
      kind_changed = true;
    }
    clear_tool_view();
    reducer::Update u;
    u.tool = "";
    u.state = "awaiting_input";
    return u;
  }
  if (kind == "agentMessage") {
    std::string text;
    // The item's own text wins; otherwise the deltas gathered by item_delta are used.
    if (const Value* t = given(member(item, "text")))
      text = js(*t);
    else if (auto it = texts.find(id); it != texts.end())
      text = it->second;
    texts.erase(id);
    if (!utf8::js_trim(text).empty() && chat) {
      Value block = object();
      block["type"] = "text";
      block["text"] = text;
      chat->assistant("text:" + id, time, model, Value::array({block}), std::nullopt);
    }
    set_kind("thinking", now_ms);
    reducer::Update u;
    u.text = reducer::Text{std::move(text), true};
    return u;
  }
  if (kind == "toolCall") {
    std::optional<std::pair<std::string, std::string>> started;
    if (auto it = tool_calls.find(id); it != tool_calls.end()) {
      started = std::move(it->second);
      tool_calls.erase(it);
    }
    const Value* tool_v = given(member(item, "tool"));
    // Tool and call id come from the completed item, else from the record item_started kept, else
    // the call id falls back to the item id.
    const std::string tool = tool_v ? js(*tool_v) : started ? started->first : std::string();
    const Value* call_v = given(member(item, "callId"));
    const std::string call_id = call_v ? js(*call_v) : started ? started->second : id;
    const Value* args = given(member(item, "args"));
    if (!args) args = given(member(item, "arguments"));
    auto [name, input] = to_tool_call(tool, args, options.cwd);

    const Value* visible = member(item, "visibleOutput");
    std::string output = visible ? js(*visible) : std::string();
    bool failed = text_is(member(item, "status"), "failed");
    // bash output that is JSON is replaced by its "output". An exit_code that is non-numeric or
    // non-zero appends "(exit code N)" and marks the call failed, so {"output":"x","exit_code":2}
    // becomes "x\n(exit code 2)". A null exit_code counts as absent.
    if (tool == "bash" || tool == "bash_input") {
      auto parsed = json::parse(output);
      if (parsed && (parsed->is_object() || parsed->is_array())) {
        const Value* e = given(member(*parsed, "exit_code"));
        const bool nonzero = e && (!e->is_number() || !(e->get<double>() == 0));
        output = reducer::s_of(member(*parsed, "output"));
        if (nonzero) {
          output += fmt::format("\n(exit code {})", tpl(e));
          failed = true;
        }
      }
    }

    std::optional<Value> result;
    const Value* file = member(input, "file_path");
    // toolUseResult is added only for successful calls with a file path. Write reports a created
    // file with its content; Edit reports hunks only when the output begins with the word
    // "edited", so "edited 2 lines" counts and "editedX" does not.
    if (!failed && file && file->is_string() && !file->get_ref<const std::string&>().empty()) {
      // "edited" as a whole ASCII word.
      const bool edited = output.starts_with("edited") && (output.size() == 6 || !ascii_word(output[6]));
      if (name == "Write") {
        Value r = object();
        r["filePath"] = *file;
        r["type"] = "create";
        r["content"] = reducer::s_of(member(input, "content"));
        result = std::move(r);
      } else if (name == "Edit" && edited) {
        Value r = object();
        r["filePath"] = *file;
        r["structuredPatch"] = structured_patch(output);
        result = std::move(r);
      }
    }

    if (chat) {
      Value use = object();
      use["type"] = "tool_use";
      use["id"] = call_id;
      use["name"] = name;
      use["input"] = input;
      // The same "use:<id>" key as item_started, so this line is written only when the start was
      // never recorded.
      chat->assistant("use:" + id, time, model, Value::array({use}), std::nullopt);
      Value block = object();
      block["type"] = "tool_result";
      block["tool_use_id"] = call_id;
      block["content"] = output;
      if (failed) block["is_error"] = true;
      Value line = object();
      line["type"] = "user";
      line["message"] = object();
      line["message"]["role"] = "user";
      line["message"]["content"] = Value::array({block});
      if (result) line["toolUseResult"] = *result;
      chat->write("res:" + id, time, line);
    }
    set_kind("thinking", now_ms);
    reducer::Update u;
    u.tool = "";
    return u;
  }
  return std::nullopt;
}

// Ends the turn. The permission, the stored approvals and the activity are cleared. A cancelled
// turn writes an interruption line. A failed turn writes a note with its reason (reason, else
// error.message, else "reason unknown", cut to 200). durationMs is written when numeric. The
// returned update carries the result summary and goes back to awaiting_input.
reducer::Update VonoSession::turn_completed(const Value& params, std::int64_t now_ms, const Value& line_time) {
  perm.reset();
  approvals.clear();
  if (active.kind) {
    active.kind.reset();
    active.since = now_ms;
    kind_changed = true;
  }
  clear_tool_view();
  const std::string turn_id = reducer::s_of(member(params, "turnId"));
  const Value* terminal = member(params, "terminal");
  if (text_is(terminal, "cancelled") && chat) {
    Value line = object();
    line["type"] = "user";
    line["message"] = object();
    line["message"]["role"] = "user";
    line["message"]["content"] = "[Request interrupted by user]";
    chat->write("interrupt:" + turn_id, line_time, line);
  }
  std::string reason;
  if (text_is(terminal, "failed")) {
    Value why;
    if (const Value* r = given(member(params, "reason")))
      why = js(*r);
    else if (const Value* m = given(member(member(params, "error"), "message")))
      why = js(*m);
    else
      why = "reason unknown";
    reason = reducer::short_text(&why, 200);
  }
  if (!reason.empty() && chat)
    chat->note("turn-failed:" + turn_id, line_time, fmt::format("The turn did not finish: {}.", reason));
  if (const Value* d = member(params, "durationMs"); d && d->is_number() && chat) {
    Value line = object();
    line["type"] = "system";
    line["subtype"] = "turn_duration";
    line["durationMs"] = *d;
    chat->write("turn-duration:" + turn_id, line_time, line);
  }

  // TEV_VONO_COMPACT_TOKENS is read first and TEV_VONO_NEN only when it is unset.
  auto limit_text = app::setting("TEV_VONO_COMPACT_TOKENS");
  if (!limit_text) limit_text = app::setting("TEV_VONO_NEN");
  // compacted_turn keeps a repeated turn/completed for the same turn id from asking for compaction
  // twice; item_completed's compaction then resets ctx_used.
  if (ctx_used >= compact_limit(limit_text) && turn_id != compacted_turn) {
    compacted_turn = turn_id;
    outbox.push_back(rpc("session/compact", command(clock_ms())));
  }

  Value summary = object();
  summary["subtype"] = reducer::s_of(terminal);
  summary["usd"] = nullptr;
  // ctxMax is null until a contextUsage has reported a window size.
  summary["ctxMax"] = ctx_window ? store::js_number(*ctx_window) : Value(nullptr);
  summary["model"] = model;
  if (!reason.empty()) summary["error"] = reason;

  reducer::Update u;
  u.tool = "";
  u.text = reducer::Text{"", true};
  u.permission = reducer::Change<reducer::Perm>::cleared();
  u.result = std::move(summary);
  u.state = "awaiting_input";
  return u;
}

}  // namespace vono
