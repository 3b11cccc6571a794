// A fresh world per test for the session-kind store: HOME, state folder and FAKEBIN in one
// temporary root, PATH with the fakes first, the account choice reset, a store of its own
// installed as the process-wide one, and the readers' time limits restored afterwards.
#pragma once

#include "base/json.hpp"
#include "frame/web.hpp"
#include "housekeeping/claude_account.hpp"
#include "kinds/session_kind.hpp"
#include "support/fakes.hpp"
#include "support/tmp.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace kinds_test {

using testsupport::Json;
using namespace std::chrono_literals;

class KindsTest : public ::testing::Test {
 protected:
  testsupport::TempDir root;
  std::string home = root / "home";
  std::string state = root / "state";
  std::string bin = root / "fakebin";
  std::unique_ptr<testsupport::Fakes> fakes;
  web::CtxPtr ctx;

  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    static const std::string original = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(state);
    fakes = std::make_unique<testsupport::Fakes>(home, bin);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("PATH", (bin + ":" + original).c_str(), 1);
    for (const char* name : {"TEV_VONO", "TEV_VIEW_ONLY", "TEV_CHI_XEM", "CLAUDECODE", "ANTHROPIC_API_KEY",
                             "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_CONFIG_DIR", "XDG_DATA_HOME", "VONO_NO_AUTO_UPDATE"})
      ::unsetenv(name);
    claude_account::open(state);
    auto c = std::make_shared<web::Ctx>();
    c->state_dir = state;
    ctx = c;
    use_store(fakes->vono());
  }

  void TearDown() override {
    settle();
    session_kind::set_limits({});
    fakes.reset();
    session_kind::install(nullptr);
  }

  // A store whose claude command is the fake's and whose vono command is given.
  std::shared_ptr<session_kind::KindStore> use_store(std::optional<std::string> vono) {
    auto s = session_kind::KindStore::make(state, fakes->claude(), std::move(vono));
    session_kind::install(s);
    return s;
  }
  std::shared_ptr<session_kind::KindStore> st() { return session_kind::store(state); }

  // Waits until no list read runs, so nothing outlives the test.
  void settle() {
    auto s = session_kind::store(state);
    testsupport::wait_until(
        [&] {
          Json snap = s->snapshot();
          return !snap["claude"]["isReading"].get<bool>() && !snap["vono"]["isReading"].get<bool>();
        },
        60s);
  }

  // Short limits for the cases that wait for silence.
  static void short_limits() {
    session_kind::Limits l;
    l.answer = 400ms;
    l.catalog = 600ms;
    l.retry = 50ms;
    l.stop_step = 20ms;
    l.stop_checks = 10;
    session_kind::set_limits(l);
  }

  std::string file() const { return state + "/session-kind.json"; }
  void write_state(const Json& j) const { testsupport::write_file(file(), j.dump(2) + "\n"); }
  Json read_state() const { return Json::parse(testsupport::read_file(file())); }

  std::size_t starts(const std::string& key) const { return fakes->records(key).size(); }

  static Json parse(const web::Result& r) {
    EXPECT_TRUE(r.has_value());
    if (!r) return nullptr;
    EXPECT_EQ(r->status, 200);
    return Json::parse(r->body);
  }
  static web::Req request(std::string method, std::string query = "", std::string body = "") {
    web::Req req;
    req.method = std::move(method);
    req.query = std::move(query);
    req.body = std::move(body);
    return req;
  }
};

// A saved list as the store writes it.
inline Json saved(const Json& models, std::int64_t at) { return Json{{"models", models}, {"at", at}}; }

inline Json claude_rows() {
  return Json::parse(R"([
    {"id":"default","name":"Default","efforts":["low","medium","high"],"primary":true,"isDefault":true},
    {"id":"opus","name":"Opus","efforts":["low","high"],"primary":true,"alias":"claude-opus-9"},
    {"id":"haiku","name":"Haiku","efforts":[],"primary":true,"alias":"claude-haiku-9"}
  ])");
}

inline Json vono_rows() {
  return Json::parse(R"([
    {"id":"vono-swift-2","name":"Swift 2","efforts":["low","medium","high"],"primary":true,"isDefault":true},
    {"id":"vono-deep-1","name":"Deep 1","efforts":["medium"],"primary":true}
  ])");
}

// A process that still runs (a zombie counts as gone).
inline bool running(pid_t pid) {
  std::string stat = testsupport::read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace kinds_test
