/*
 * Runs lsof with the given arguments through proc::run. A failed run gives the empty text;
 * otherwise the output is made valid UTF-8.
 */
#include "terminals/run_group.hpp"

#include "base/proc.hpp"
#include "base/utf8.hpp"

namespace run_group {

std::string lsof(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"lsof"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = proc::run(argv);
  if (!r) return {};
  return utf8::lossy(r->out);
}

}  // namespace run_group
