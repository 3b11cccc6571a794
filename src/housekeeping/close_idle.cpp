/*
 * Counts the shell processes directly under a given process. It does this by parsing a `ps`
 * listing of pid, parent pid and command, or a listing passed in for the same format.
 */
#include "housekeeping/close_idle.hpp"

#include "base/proc.hpp"
#include "base/utf8.hpp"

namespace close_idle {

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The next word of the line from `pos` on.
std::string_view word(std::string_view line, std::size_t& pos) {
  while (pos < line.size() && space(line[pos])) ++pos;
  const std::size_t start = pos;
  while (pos < line.size() && !space(line[pos])) ++pos;
  return line.substr(start, pos - start);
}

}  // namespace

// The parent pid is compared as text, so "0300" does not match "300". A line with no second word
// is skipped.
std::size_t shell_children(std::string_view pid, const std::optional<std::string>& listing) {
  std::string text;
  if (listing) {
    text = *listing;
  } else if (auto r = proc::run({"ps", "-A", "-o", "pid=,ppid=,comm="}); r && r->ok()) {
    text = utf8::lossy(r->out);
  } else {
    return 0;
  }
  std::size_t count = 0;
  for (std::string_view line : utf8::split_lines(text)) {
    std::size_t pos = 0;
    // This skips the first word, the child's own pid. The command is the rest of the line, so a
    // command containing spaces stays whole.
    word(line, pos);
    const std::string_view ppid = word(line, pos);
    while (pos < line.size() && space(line[pos])) ++pos;
    std::string_view comm = line.substr(pos);
    while (!comm.empty() && space(comm.back())) comm.remove_suffix(1);
    if (ppid.empty() || ppid != pid) continue;
    // For example, "/usr/bin/zsh" becomes "zsh" and a login shell "-bash" becomes "bash". Both are
    // counted.
    if (auto slash = comm.rfind('/'); slash != std::string_view::npos) comm.remove_prefix(slash + 1);
    if (comm.starts_with('-')) comm.remove_prefix(1);
    if (comm == "bash" || comm == "dash" || comm == "fish" || comm == "zsh" || comm == "sh") ++count;
  }
  return count;
}

}  // namespace close_idle
