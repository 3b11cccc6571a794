/*
 * Prints that the named command is not available yet and returns exit status 1.
 */
#include "cli/tev_cli.hpp"

#include <cstdio>

namespace tev_cli {

int run(const std::vector<std::string>& args) {
  std::fprintf(stderr, "error: tev %s: this command is not available yet\n", args.empty() ? "" : args[0].c_str());
  return 1;
}

}  // namespace tev_cli
