// Generated Claude Code style transcripts for benchmarks: prompts, thinking and replies,
// tool calls with long outputs (shell output, file reads, edits with patches and the whole
// original file, file creations), many short bookkeeping lines and, now and then, a line
// of several megabytes (a large read or an image). Deterministic for a given seed.
#pragma once

#include <cstdint>
#include <string>

namespace corpus {

struct Options {
  std::uint64_t seed = 1;
  std::string cwd = "/home/dev/project";
  std::string session = "00000000-0000-4000-8000-000000000000";
  // Turn timestamps start here (epoch ms) and move forward a few seconds per line.
  std::int64_t start_ms = 1735689600000;  // 2025-01-01
  // Probability per tool call of a multi-megabyte result line.
  double huge_line_rate = 0.002;
};

class Writer {
 public:
  explicit Writer(Options o);
  // Appends whole lines (each ended by "\n") until `out` has grown by at least `bytes`.
  void append(std::string& out, std::size_t bytes);
  // Lines and turns written so far.
  std::size_t lines() const { return lines_; }
  std::size_t turns() const { return turns_; }

 private:
  void turn(std::string& out);
  void line(std::string& out, const std::string& type, const std::string& body);
  std::uint64_t next();
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  std::string words(std::size_t n, bool unicode);
  std::string code_lines(std::size_t n);
  std::string output_lines(std::size_t bytes);
  std::string id(const char* prefix);
  std::string timestamp();

  Options o_;
  std::uint64_t state_;
  std::int64_t now_;
  std::size_t lines_ = 0, turns_ = 0, ids_ = 0;
};

// A whole transcript of about `bytes` bytes.
std::string transcript(std::size_t bytes, const Options& o = {});
// Writes one to a file (folders made as needed).
void write_transcript(const std::string& path, std::size_t bytes, const Options& o = {});

}  // namespace corpus
