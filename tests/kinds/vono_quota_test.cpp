// The second agent's quota: report windows, the change signature, the refresh cadence and
// the "quota" notice rule, the usage command against the fake vono with its failure
// switches, and the reader's conditions (vono present, switched on, core not view-only).
#include "kinds/kinds_fixture.hpp"
#include "kinds/vono_quota.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

using kinds_test::Json;
using kinds_test::KindsTest;
using namespace std::chrono_literals;

std::string compact(const std::optional<json::Value>& v) { return v ? json::compact(*v) : std::string("<none>"); }

// Each row runs window_of at report time 7. The percent is clamped to 0..100, so 104.2 becomes 100
// and -3 becomes 0. The reset time in milliseconds is rounded to the nearest second: …499 gives
// …000, and …500 or …999.9 gives the next second. The second argument is copied into "at". The
// result is JSON null when the reset is missing, zero, negative or not a number, when the percent
// is missing or not a number, when the window is not an object, or when there is no window.
TEST(VonoQuotaWindow, Table) {
  struct Case {
    const char* window;  // the report's window, or "" for none
    const char* want;
  } cases[] = {
      {R"({"usedPercent":104.2,"resetsAtMs":1765000000000})", R"({"pct":100,"resetsAt":1765000000,"at":7})"},
      {R"({"usedPercent":-3,"resetsAtMs":1765000000000})", R"({"pct":0,"resetsAt":1765000000,"at":7})"},
      {R"({"usedPercent":37.5,"resetsAtMs":1765000000499})", R"({"pct":37.5,"resetsAt":1765000000,"at":7})"},
      {R"({"usedPercent":37.5,"resetsAtMs":1765000000500})", R"({"pct":37.5,"resetsAt":1765000001,"at":7})"},
      {R"({"usedPercent":10,"resetsAtMs":1765000000999.9})", R"({"pct":10,"resetsAt":1765000001,"at":7})"},
      {R"({"usedPercent":10,"resetsAtMs":0})", "null"},
      {R"({"usedPercent":10,"resetsAtMs":-5})", "null"},
      {R"({"usedPercent":10})", "null"},
      {R"({"usedPercent":10,"resetsAtMs":"1765000000000"})", "null"},
      {R"({"usedPercent":"10","resetsAtMs":1765000000000})", "null"},
      {R"({"resetsAtMs":1765000000000})", "null"},
      {R"(12)", "null"},
      {"", "null"},
  };
  for (const auto& c : cases) {
    std::optional<json::Value> w;
    // An empty window text stands for no window at all, so window_of receives nullptr rather than
    // a parsed value.
    if (*c.window) w = json::parse(c.window);
    EXPECT_EQ(json::compact(vono_quota::window_of(w ? &*w : nullptr, 7)), c.want) << c.window;
  }
}

TEST(VonoQuotaReport, Table) {
  struct Case {
    const char* report;
    const char* want;
  } cases[] = {
      {R"({"allowance":{"asOfMs":1000,"weekly":{"usedPercent":42.5,"resetsAtMs":9000},"window":{"usedPercent":10,"resetsAtMs":4000}},"plan":"x"})",
       R"({"week":{"pct":42.5,"resetsAt":9,"at":1000},"window":{"pct":10,"resetsAt":4,"at":1000}})"},
      // No as-of time: the refresh's start.
      {R"({"allowance":{"weekly":{"usedPercent":1,"resetsAtMs":9000}}})",
       R"({"week":{"pct":1,"resetsAt":9,"at":555},"window":null})"},
      {R"({"allowance":{"asOfMs":"x","window":{"usedPercent":1,"resetsAtMs":9000}}})",
       R"({"week":null,"window":{"pct":1,"resetsAt":9,"at":555}})"},
      {R"({"plan":"x"})", "<none>"},
      {R"({"allowance":{"weekly":{"usedPercent":"a","resetsAtMs":9000},"window":{"usedPercent":null,"resetsAtMs":9000}}})",
       "<none>"},
      {R"({"allowance":null})", "<none>"},
      {"not json", "<none>"},
      {"", "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact(vono_quota::view_of_report(c.report, 555)), c.want) << c.report;
}

// The signature joins pct and resetsAt of the week and then of the window with "|", writing null
// for an absent window. Because "at" is left out, reports that differ only in their time compare
// equal. No view gives "".
TEST(VonoQuotaSignature, LeavesOutTheReportTime) {
  EXPECT_EQ(vono_quota::start_of(std::nullopt), "");
  auto a = json::parse(R"({"week":{"pct":42.5,"resetsAt":9,"at":1},"window":null})");
  auto b = json::parse(R"({"week":{"pct":42.5,"resetsAt":9,"at":2},"window":null})");
  EXPECT_EQ(vono_quota::start_of(a), "42.5|9|null|null");
  EXPECT_EQ(vono_quota::start_of(a), vono_quota::start_of(b));
}

// A reader that gives the queued texts one per call (nothing once they are used up) and can
// be held until the test lets it go, counting calls and notices.
struct Script {
  // Guards texts and held; cv wakes a reader parked on held once hold(false) is called.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::optional<std::string>> texts;
  bool held = false;
  // Both counters are bumped inside the reader and notice callbacks while a refresh runs, and are
  // read from the test thread.
  std::atomic<int> reads{0}, notices{0};

  // Builds a quota whose reader is the queue below and whose notice callback only counts. The
  // interval defaults to the library's minimum.
  std::shared_ptr<vono_quota::VonoQuota> quota(double interval = vono_quota::MIN_INTERVAL_MS) {
    return vono_quota::VonoQuota::make(
        [this]() -> std::optional<std::string> {
          ++reads;
          std::unique_lock lk(mu);
          cv.wait(lk, [&] { return !held; });
          // An exhausted queue acts as a failed read.
          if (texts.empty()) return std::nullopt;
          auto t = texts.front();
          texts.pop_front();
          return t;
        },
        [this] { ++notices; }, interval);
  }
  // Sets the flag under the lock, then wakes every waiter so a parked reader rechecks held.
  void hold(bool on) {
    {
      std::lock_guard lk(mu);
      held = on;
    }
    cv.notify_all();
  }
};

// Builds a report text with an allowance that has only a weekly window, so the view's "window"
// stays null.
std::string report(double week_pct, double resets_ms, double as_of) {
  return json::compact(json::Value{
      {"allowance",
       {{"asOfMs", as_of}, {"weekly", {{"usedPercent", week_pct}, {"resetsAtMs", resets_ms}}}}}});
}

void settle(vono_quota::VonoQuota& q) {
  // Waits until no refresh is running; the ASSERT here only ends this helper, not the calling
  // test.
  ASSERT_TRUE(testsupport::wait_until([&] { return !q.refreshing(); }));
}

// Uses the default interval, 300000 ms as these times show.
TEST(VonoQuotaCadence, FirstReadStartsARefreshAndLaterReadsWaitForTheInterval) {
  Script s;
  s.texts = {report(10, 9000, 1), report(20, 9000, 2)};
  auto q = s.quota();
  // t0 stands for the callers' clock; the quota only compares the times it is given.
  const double t0 = 1e12;

  // The first call starts the refresh but has nothing to show yet.
  EXPECT_FALSE(q->view(t0)) << "no view until the first refresh has ended";
  settle(*q);
  EXPECT_EQ(s.reads, 1);
  EXPECT_EQ(compact(q->view(t0 + 60000)), R"({"week":{"pct":10,"resetsAt":9,"at":1},"window":null})");
  EXPECT_EQ(compact(q->view(t0 + 299999)), R"({"week":{"pct":10,"resetsAt":9,"at":1},"window":null})");
  settle(*q);
  EXPECT_EQ(s.reads, 1) << "no second read within the interval";

  q->view(t0 + 300000);
  settle(*q);
  EXPECT_EQ(s.reads, 2);
  EXPECT_EQ(compact(q->view(t0 + 300001)), R"({"week":{"pct":20,"resetsAt":9,"at":2},"window":null})");

  // The interval counts from the last start, on the callers' clock.
  q->view(t0 + 599999);
  // 599999 is 299999 after the second start at t0+300000, so the interval has not passed and no
  // third read begins.
  settle(*q);
  EXPECT_EQ(s.reads, 2);
}

// Interval 1000. The reader is held inside its first call, so views at 7000, 9000 and 50000 are
// all past the interval but get nothing and start no second read while that refresh runs.
TEST(VonoQuotaCadence, NoSecondRefreshWhileOneRuns) {
  Script s;
  s.texts = {report(10, 9000, 1)};
  auto q = s.quota(1000);
  s.hold(true);
  q->view(5000);
  ASSERT_TRUE(testsupport::wait_until([&] { return s.reads == 1; }));
  for (double t : {7000.0, 9000.0, 50000.0}) EXPECT_FALSE(q->view(t));
  s.hold(false);
  settle(*q);
  EXPECT_EQ(s.reads, 1);
  // 50001 - 5000 ≥ 1000, so this view both returns the finished result and starts the next
  // refresh.
  EXPECT_TRUE(q->view(50001)) << "the refresh that ran kept its view";
  settle(*q);
  EXPECT_EQ(s.reads, 2) << "due again once the running refresh ended";
}

TEST(VonoQuotaCadence, AShortIntervalIsAParameter) {
  Script s;
  // The queue is empty, so every read fails; only the count of reads matters here.
  auto q = s.quota(10);
  for (double t : {100.0, 105.0, 110.0, 125.0}) {
    q->view(t);
    settle(*q);
  }
  // 105 is 5 after 100 and is skipped; 110 is 10 after 100 and 125 is 15 after 110, so both read.
  EXPECT_EQ(s.reads, 3);  // 100, 110, 125
}

// A notice fires only when the signature from start_of differs from that of the last good view,
// and the first good report counts as a change. Failed or viewless reads change neither the view
// nor the count.
TEST(VonoQuotaNotice, OnlyWhenTheFiguresChange) {
  struct Step {
    std::optional<std::string> text;
    int notices;        // notices so far after this refresh
    const char* view;   // the view after it
  } steps[] = {
      {report(10, 9000, 1), 1, R"({"week":{"pct":10,"resetsAt":9,"at":1},"window":null})"},
      // Only the report time moved: the view follows, no notice.
      {report(10, 9000, 2), 1, R"({"week":{"pct":10,"resetsAt":9,"at":2},"window":null})"},
      {report(11, 9000, 3), 2, R"({"week":{"pct":11,"resetsAt":9,"at":3},"window":null})"},
      {report(11, 10000, 3), 3, R"({"week":{"pct":11,"resetsAt":10,"at":3},"window":null})"},
      // Failures keep the last good view and send nothing.
      {std::nullopt, 3, R"({"week":{"pct":11,"resetsAt":10,"at":3},"window":null})"},
      {R"({"plan":"no allowance"})", 3, R"({"week":{"pct":11,"resetsAt":10,"at":3},"window":null})"},
      {"not json", 3, R"({"week":{"pct":11,"resetsAt":10,"at":3},"window":null})"},
      {report(11, 10000, 4), 3, R"({"week":{"pct":11,"resetsAt":10,"at":4},"window":null})"},
  };
  Script s;
  for (const auto& st : steps) s.texts.push_back(st.text);
  // Interval 1 with t stepping by 1, so every step's first view starts a refresh.
  auto q = s.quota(1);
  double t = 10;
  for (const auto& st : steps) {
    // The refresh starts at t; the check at t - 0.5, half a step later, falls inside the interval
    // and only reads the stored view.
    q->view(t++);
    settle(*q);
    EXPECT_EQ(s.notices, st.notices) << compact(st.text ? json::parse(*st.text) : std::nullopt);
    EXPECT_EQ(compact(q->view(t - 0.5)), st.view);
  }
}

// ---- the usage command against the fake vono ----

using Usage = KindsTest;

TEST_F(Usage, ReadsTheReportWithTheArgumentsAndEnvironment) {
  ::setenv("TEV_USAGE_PROBE", "kept", 1);
  // 15000 ms is the time allowed for the command.
  auto text = vono_quota::read_vono_usage(fakes->vono(), 15000ms);
  ::unsetenv("TEV_USAGE_PROBE");
  ASSERT_TRUE(text);
  auto view = vono_quota::view_of_report(*text, 0);
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["week"]["pct"], 42.5);
  EXPECT_EQ((*view)["window"]["pct"], 10);

  // The fake records each run under "vono-usage" with its arguments and environment.
  auto recs = fakes->records("vono-usage");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].args(), (std::vector<std::string>{"usage", "--json"}));
  auto env = recs[0].env();
  // The command runs with auto-update switched off.
  EXPECT_EQ(env["VONO_NO_AUTO_UPDATE"], "1");
  EXPECT_EQ(env["TEV_USAGE_PROBE"], "kept") << "the core's whole environment";
}

// Each case sets a fake scenario and reads with a 400 ms limit. A hang runs past that limit and is
// stopped with SIGTERM; the fake records only SIGTERM even when it ignores the signal.
TEST_F(Usage, FailureSwitchesGiveNothing) {
  struct Case {
    const char* name;
    Json scenario;
    bool text;  // the command gives a text
    bool view;  // and it makes a view
    bool sigterm;
  } cases[] = {
      {"exit 1 after a valid report", Json{{"usage_exit", 1}}, false, false, false},
      {"no allowance", Json{{"usage_no_allowance", true}}, true, false, false},
      {"hang", Json{{"usage_hang_ms", 20000}}, false, false, true},
      // SIGKILL after the grace: a refresh never stays stuck behind one command.
      {"hang ignoring SIGTERM", Json{{"usage_hang_ms", 20000}, {"ignore_sigterm", true}}, false, false, true},
      {"stderr then exit", Json{{"stderr_then_exit", true}}, false, false, false},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    fakes->scenario(c.scenario);
    auto text = vono_quota::read_vono_usage(fakes->vono(), 400ms);
    EXPECT_EQ(text.has_value(), c.text) << c.name;
    EXPECT_EQ(text && vono_quota::view_of_report(*text, 0), c.view) << c.name;
    // Records pile up across cases, so the nth record belongs to this case.
    auto rec = fakes->wait_record("vono-usage", ++n);
    ASSERT_TRUE(rec) << c.name;
    if (c.sigterm) {
      EXPECT_TRUE(testsupport::wait_until([&] { return !rec->signals().empty(); })) << c.name;
      EXPECT_EQ(rec->signals(), (std::vector<std::string>{"SIGTERM"})) << c.name;
      EXPECT_FALSE(kinds_test::running(rec->pid())) << "the stopped command was reaped";
    }
  }
  // A path with no program behind it gives no text.
  EXPECT_FALSE(vono_quota::read_vono_usage(root / "no-such-vono", 400ms)) << "a command that cannot start";
}

TEST_F(Usage, ReaderRunsOnlyWithVonoOnAndTheCoreNotViewOnly) {
  // Called at the start and again at the end of this test, around the process-wide quota it takes.
  vono_quota::install(nullptr);
  auto q = vono_quota::vono_quota(state);
  // Repeated calls give the same shared pointer.
  EXPECT_EQ(vono_quota::vono_quota(state), q) << "one process-wide quota";

  // read is refused while vono_on is unset in the state, while TEV_VIEW_ONLY is set, and while the
  // store has no vono command; none of these starts the command.
  EXPECT_FALSE(q->read()) << "vono switched off";
  write_state(Json{{"vono_on", true}});
  ::setenv("TEV_VIEW_ONLY", "1", 1);
  EXPECT_FALSE(q->read()) << "view-only core";
  ::unsetenv("TEV_VIEW_ONLY");
  use_store(std::nullopt);
  EXPECT_FALSE(q->read()) << "no vono command";
  EXPECT_EQ(starts("vono-usage"), 0u);

  use_store(fakes->vono());
  // Only with all three conditions met does the command start, once.
  EXPECT_TRUE(q->read());
  EXPECT_EQ(starts("vono-usage"), 1u);
  vono_quota::install(nullptr);
}

}  // namespace
