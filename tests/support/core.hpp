// Starts the built tev-server on a free loopback port with a fresh state directory, HOME
// and working directory, and stops it by pid.
#pragma once

#include "support/http_client.hpp"
#include "support/tmp.hpp"

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct ProcResult {
  int status = -1;  // exit status; -1 when ended by a signal
  std::string out, err;
};

class Core {
 public:
  Core();
  ~Core();

  // Environment changes for the next start (a value sets, nothing removes).
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::vector<std::string> args{"serve"};

  // Starts the core and waits up to 20 s for its listening line.
  bool start();
  // Sends the signal and waits for the exit; gives the exit status (-1 after a signal).
  int stop(int sig = 15);
  bool running() const { return pid_ > 0; }

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  std::string token() const;

  // A request with Host 127.0.0.1 and the access token header added.
  HttpResponse request(const std::string& method, const std::string& target, const std::string& body = "",
                       std::vector<std::pair<std::string, std::string>> headers = {}) const;

  const TempDir& root() const { return root_; }
  std::string home, state, cwd;

 private:
  TempDir root_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// Runs the tev-server binary to completion with the given arguments and environment
// changes (HOME, state and cwd as in `core`); a time limit of 20 s.
ProcResult run_binary(const Core& core, const std::vector<std::string>& args,
                      const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {});

}  // namespace testsupport
