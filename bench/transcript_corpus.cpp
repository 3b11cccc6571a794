/*
 * Produces transcript text as JSON lines, deterministic for a seed. next() is a counter-based
 * generator, and below() turns its output into table indices. words, code_lines and output_lines
 * build message bodies from fixed tables. turn() writes one user prompt, then 3 to 15 steps of
 * optional thinking and text plus one tool call with its result, then a final reply and a duration
 * line. Every line goes through line(), which wraps it in a common envelope with fresh ids and a
 * later timestamp. Because state_, now_ and ids_ advance with each draw, the output depends on the
 * exact order of calls.
 */
#include "transcript_corpus.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "frame/util.hpp"

#include <filesystem>
#include <fstream>

namespace corpus {

namespace {

// Vocabulary for words(); each word is picked by taking next() modulo the table size.
constexpr const char* WORDS[] = {
    "the",    "index",  "session", "turn",   "file",    "change", "test",    "build",  "error",   "value",
    "update", "query",  "return",  "folder", "result",  "check",  "order",   "list",   "token",   "write",
    "read",   "parse",  "line",    "offset", "window",  "cache",  "server",  "route",  "client",  "reply",
    "task",   "ledger", "commit",  "branch", "request", "agent",  "prompt",  "model",  "context", "search",
    "a",      "to",     "of",      "and",    "in",      "is",     "for",     "with",   "that",    "it",
};
// Multibyte UTF-8 words, used only when words() is called with unicode set, for about one word in
// six.
constexpr const char* UNICODE_WORDS[] = {"sửa", "lỗi", "đăng", "nhập", "trang", "chủ", "café", "naïve", "日本語", "🙂"};
// The empty entry yields a blank line and one entry holds a tab, so the JSON quoting must handle
// both.
constexpr const char* CODE[] = {
    "  const result = await index.update(path);",
    "  if (!rows.length) return [];",
    "export function parseLines(bytes: Buffer, base: number) {",
    "  for (const line of lines) total += line.length;",
    "}",
    "  // keep the half-written line for the next read",
    "  let end = base + bytes.lastIndexOf(10) + 1;",
    "    throw new Error(`cannot open ${path}: ${err.message}`);",
    "import { readFileSync } from \"node:fs\";",
    "",
    "  return { model: usage.model, tokens: sum };",
    "\tstatus = \"done\"; count += 1;",
};
// Shell-style output lines used by output_lines; the empty entry yields blank lines.
constexpr const char* OUTPUT[] = {
    "src/index.ts(12,5): error TS2339: Property 'rows' does not exist on type 'Db'.",
    " ✓ parses a line [0.12ms]",
    " ✗ keeps the half line [1.30ms]",
    "drwxr-xr-x  5 dev dev  4096 Jan  1 10:00 src",
    "-rw-r--r--  1 dev dev 18234 Jan  1 10:00 package.json",
    "    at Object.<anonymous> (/home/dev/project/src/index.ts:41:11)",
    "[build] 214 modules transformed.",
    "warning: unused variable `x`",
    "HTTP/1.1 200 OK",
    "",
};

}  // namespace

// The seed is scaled by the step constant plus one before use, so nearby seeds start far apart;
// the clock starts at start_ms.
Writer::Writer(Options o) : o_(std::move(o)), state_(o_.seed * 0x9E3779B97F4A7C15ull + 1), now_(o_.start_ms) {}

// Each call advances state_ by a fixed odd step and scrambles it with three xor-shift and multiply
// rounds, so the sequence is a pure function of the seed; one extra draw anywhere shifts
// everything written after it.
std::uint64_t Writer::next() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// No separator comes before the first word, and later separators are ".\n" one time in twelve,
// which gives sentences and line breaks; n = 0 returns an empty string.
std::string Writer::words(std::size_t n, bool unicode) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += (below(12) == 0) ? ".\n" : " ";
    if (unicode && below(6) == 0)
      out += UNICODE_WORDS[below(std::size(UNICODE_WORDS))];
    else
      out += WORDS[below(std::size(WORDS))];
  }
  return out;
}

// Returns exactly n lines, each ending in a newline.
std::string Writer::code_lines(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += CODE[below(std::size(CODE))];
    out.push_back('\n');
  }
  return out;
}

// Stops as soon as the size reaches bytes, so it overshoots by less than one table entry; bytes =
// 0 returns an empty string.
std::string Writer::output_lines(std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) {
    out += OUTPUT[below(std::size(OUTPUT))];
    out.push_back('\n');
  }
  return out;
}

// Gives the prefix, 16 hex digits of next(), then the running count padded to six digits; the
// third id of a Writer with prefix "u-" ends in 000003, so ids from one Writer never repeat.
std::string Writer::id(const char* prefix) { return fmt::format("{}{:016x}{:06d}", prefix, next(), ++ids_); }

// Each call moves the clock forward by 200 to 4199 ms, so timestamps strictly increase from line
// to line.
std::string Writer::timestamp() {
  now_ += 200 + static_cast<std::int64_t>(below(4000));
  return util::iso_from_ms(now_);
}

// body is pasted raw between the type and uuid members, so it must be one or more JSON members
// with no leading or trailing comma; cwd is quoted but session is inserted as is, so it must not
// contain quotes; each call draws two ids and one timestamp.
void Writer::line(std::string& out, const std::string& type, const std::string& body) {
  // The envelope every Claude Code line carries, then the line's own members.
  out += fmt::format(
      R"({{"parentUuid":"{}","isSidechain":false,"userType":"external","cwd":{},"sessionId":"{}","version":"1.0.98","gitBranch":"main","type":"{}",{},"uuid":"{}","timestamp":"{}"}})",
      id("p-"), json::quote(o_.cwd), o_.session, type, body, id("u-"), timestamp());
  out.push_back('\n');
  ++lines_;
}

// One prompt in ten is a /review command with arguments T-010 to T-099; the rest are 20 to 299
// words that may include Unicode.
void Writer::turn(std::string& out) {
  ++turns_;
  // The owner's prompt, sometimes a slash command.
  std::string text = below(10) == 0 ? "<command-name>/review</command-name><command-args>T-0" + std::to_string(below(90) + 10) +
                                          "</command-args>"
                                    : words(20 + below(280), true);
  line(out, "user", R"("message":{"role":"user","content":)" + json::quote(text) + "}");

  // 3 + below(13) gives 3 to 15 steps.
  const std::size_t steps = 3 + below(13);
  for (std::size_t s = 0; s < steps; ++s) {
    // Thinking appears one step in three and text one step in two, drawn independently; every step
    // then ends with one tool call and its result.
    if (below(3) == 0) {
      json::Value b = {{"type", "thinking"}, {"thinking", words(30 + below(200), false)}, {"signature", id("sig")}};
      line(out, "assistant",
           R"("message":{"id":")" + id("msg_") + R"(","type":"message","role":"assistant","model":"claude-sonnet-4","content":[)" +
               json::compact(b) + R"(],"usage":{"input_tokens":4,"cache_creation_input_tokens":512,"cache_read_input_tokens":20480,"output_tokens":120}})");
    }
    if (below(2) == 0) {
      json::Value b = {{"type", "text"}, {"text", words(10 + below(120), true)}};
      line(out, "assistant",
           R"("message":{"id":")" + id("msg_") + R"(","type":"message","role":"assistant","model":"claude-sonnet-4","content":[)" +
               json::compact(b) + R"(],"usage":{"input_tokens":4,"output_tokens":60}})");
    }
    const std::string use_id = id("toolu_");
    const std::string file = o_.cwd + "/src/mod" + std::to_string(below(40)) + ".ts";
    json::Value input, result_content, tool_result;
    std::string name;
    const std::size_t pick = below(100);
    // This draw is separate from pick, so pick is consumed even when the huge case wins; at the
    // default rate of 0.002, about one tool call in 500 is huge.
    const bool huge = static_cast<double>(next() % 1000000) / 1e6 < o_.huge_line_rate;
    if (huge) {
      name = "Read";
      input = {{"file_path", o_.cwd + "/data/big.json"}};
      std::string body = code_lines(40000 + below(60000));  // 1.5 .. 4 MB
      result_content = body;
      tool_result = {{"type", "text"},
                     {"file", {{"filePath", o_.cwd + "/data/big.json"}, {"content", body}, {"numLines", 1}}}};
    } else if (pick < 35) {
      name = "Bash";
      bool tests = below(4) == 0;
      input = {{"command", tests ? "bun test src/" : "ls -la && git status"},
               {"description", tests ? "Run the tests" : "Look around"}};
      // Output of 200 to 30199 bytes, rounded up to whole lines; test runs add a pass and fail
      // summary.
      std::string outp = output_lines(200 + below(30000));
      if (tests) outp += "\n " + std::to_string(below(200)) + " pass\n " + std::to_string(below(3)) + " fail\nRan 41 tests across 7 files. [1.2s]\n";
      result_content = outp;
      tool_result = {{"stdout", outp}, {"stderr", ""}, {"interrupted", false}, {"isImage", false}};
    } else if (pick < 60) {
      name = "Read";
      input = {{"file_path", file}};
      std::string body = code_lines(60 + below(900));
      result_content = body;
      tool_result = {{"type", "text"}, {"file", {{"filePath", file}, {"content", body}, {"numLines", 100}}}};
    } else if (pick < 80) {
      name = "Edit";
      std::string old_s = code_lines(2 + below(20)), new_s = code_lines(2 + below(25));
      input = {{"file_path", file}, {"old_string", old_s}, {"new_string", new_s}};
      json::Value lines = json::Value::array();
      for (std::size_t i = 0; i < 4 + below(30); ++i) lines.push_back(std::string(below(3) == 0 ? "+" : below(2) ? "-" : " ") + CODE[below(std::size(CODE))]);
      result_content = "The file " + file + " has been updated. Here's the result of running `cat -n` on a snippet:\n" +
                       code_lines(10);
      // originalFile adds 100 to 1599 code lines, so Edit results are much larger than their
      // inputs.
      tool_result = {{"filePath", file},
                     {"oldString", old_s},
                     {"newString", new_s},
                     {"originalFile", code_lines(100 + below(1500))},
                     {"structuredPatch", json::Value::array({{{"oldStart", 10}, {"oldLines", 5}, {"newStart", 10},
                                                               {"newLines", 7}, {"lines", lines}}})},
                     {"userModified", false},
                     {"replaceAll", false}};
    } else if (pick < 87) {
      name = "Write";
      std::string body = code_lines(20 + below(400));
      input = {{"file_path", file}, {"content", body}};
      result_content = "File created successfully at: " + file;
      tool_result = {{"type", "create"}, {"filePath", file}, {"content", body}, {"structuredPatch", json::Value::array()}};
    } else {
      name = below(2) ? "Grep" : "Glob";
      input = {{"pattern", "parseLines"}, {"path", o_.cwd + "/src"}};
      std::string list;
      for (std::size_t i = 0; i < 1 + below(30); ++i) list += o_.cwd + "/src/mod" + std::to_string(i) + ".ts\n";
      result_content = list;
      tool_result = {{"mode", "files_with_matches"}, {"filenames", json::Value::array()}, {"numFiles", 3}};
    }
    json::Value use = {{"type", "tool_use"}, {"id", use_id}, {"name", name}, {"input", input}};
    line(out, "assistant",
         R"("message":{"id":")" + id("msg_") + R"(","type":"message","role":"assistant","model":"claude-sonnet-4","content":[)" +
             json::compact(use) + R"(],"usage":{"input_tokens":4,"output_tokens":80}})");
    json::Value block = {{"tool_use_id", use_id}, {"type", "tool_result"}, {"content", result_content}};
    // One result in twenty is marked as an error.
    if (below(20) == 0) block["is_error"] = true;
    // The body appears in both message.content and toolUseResult, so large reads take about twice
    // their size on this one line.
    line(out, "user",
         R"("message":{"role":"user","content":[)" + json::compact(block) + R"(]},"toolUseResult":)" +
             json::compact(tool_result));
  }
  json::Value reply = {{"type", "text"}, {"text", words(20 + below(150), true)}};
  line(out, "assistant",
       R"("message":{"id":")" + id("msg_") + R"(","type":"message","role":"assistant","model":"claude-sonnet-4","content":[)" +
           json::compact(reply) + R"(],"usage":{"input_tokens":4,"output_tokens":200}})");
  // Each turn closes with a system line carrying a duration of 1000 to 90999 ms.
  line(out, "system", R"("subtype":"turn_duration","durationMs":)" + std::to_string(1000 + below(90000)));
}

void Writer::append(std::string& out, std::size_t bytes) {
  // The goal is measured from the current size, so a non-empty string still grows by at least
  // bytes; only whole turns are written, so the overshoot can be a full turn, including a
  // multi-megabyte line.
  const std::size_t goal = out.size() + bytes;
  while (out.size() < goal) turn(out);
}

std::string transcript(std::size_t bytes, const Options& o) {
  std::string out;
  // The extra 1 MiB absorbs the usual overshoot of the last turn without reallocating.
  out.reserve(bytes + (1u << 20));
  Writer w(o);
  w.append(out, bytes);
  return out;
}

void write_transcript(const std::string& path, std::size_t bytes, const Options& o) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // trunc replaces any existing file; the whole text is built in memory before the single write.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  std::string text = transcript(bytes, o);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace corpus
