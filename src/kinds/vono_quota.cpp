/*
 * Keeps a cached view of a usage command's JSON quota report and refreshes it off the caller's
 * thread. view() hands out a copy under mu_ and, when no refresh runs and min_interval has passed
 * since the last start, detaches a thread that runs refresh(). refresh() calls the reader outside
 * the lock, turns the text into a view through view_of_report and window_of, swaps it in under the
 * lock, and calls the notifier only when start_of's figure text changed. read_vono_usage runs the
 * command on a non-blocking pipe, polling output and exit together until the deadline, and stops a
 * child that is still running.
 */
#include "kinds/vono_quota.hpp"

#include "base/proc.hpp"
#include "base/utf8.hpp"
#include "engine/sessions.hpp"
#include "kinds/session_kind.hpp"
#include "monitor/monitor.hpp"
#include "transcripts/transcripts.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <thread>
#include <utility>

namespace vono_quota {

namespace {

using transcripts::member;

// Milliseconds of each poll wait or sleep in the read loop and in stop's grace loop; it bounds how
// late an exit or the deadline is noticed.
constexpr int POLL_MS = 20;

// Added to the core's environment for the usage command.
const std::pair<std::string, std::string>& no_update() {
  // A function-local static, built once on first use, so both halves are read from the same
  // object.
  static const std::pair<std::string, std::string> kv{"VONO_NO_AUTO_UPDATE", "1"};
  return kv;
}

// Reads what the pipe holds now; false once it reached its end or failed.
bool read_available(int fd, std::string& into) {
  // Loops until read stops giving bytes, so one call drains everything buffered; the descriptor
  // must be non-blocking, or an empty pipe would block the read below.
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of file, and any error but EAGAIN also ends reading; only EAGAIN means the
    // writer still holds the pipe with nothing buffered, so only then does the caller keep
    // polling.
    return n < 0 && errno == EAGAIN;
  }
}

enum class Wait { running, exited, failed };

// Non-blocking waitpid retried across EINTR; any other error (for example a child already reaped)
// is reported as failed rather than running.
Wait check(pid_t pid, int& status) {
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return Wait::exited;
    if (r == 0) return Wait::running;
    if (errno != EINTR) return Wait::failed;
  }
}

// SIGTERM to the command's process group, SIGKILL after the grace, and the exit reaped.
void stop(pid_t pid) {
  // Polls every POLL_MS until STOP_GRACE runs out and returns as soon as the child is reaped or
  // waitpid fails; otherwise SIGKILL and a blocking wait, retried across EINTR, so no zombie is
  // left.
  proc::kill_group(pid, SIGTERM);
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + STOP_GRACE;
  while (std::chrono::steady_clock::now() < until) {
    const Wait w = check(pid, status);
    if (w != Wait::running) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
  }
  proc::kill_group(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// A null pointer or a non-number both give the fallback.
double number_or(const json::Value* v, double fallback) {
  return v && v->is_number() ? v->get<double>() : fallback;
}

}  // namespace

// ---- the quota view ----

VonoQuota::VonoQuota(Reader read_fn, Notifier notify_fn, double interval)
    : read(std::move(read_fn)), notify(std::move(notify_fn)), min_interval(interval) {}

// The constructor is private, so make builds the shared_ptr with new; shared_from_this in view()
// needs the object to be owned by a shared_ptr.
std::shared_ptr<VonoQuota> VonoQuota::make(Reader read, Notifier notify, double min_interval) {
  return std::shared_ptr<VonoQuota>(new VonoQuota(std::move(read), std::move(notify), min_interval));
}

std::optional<json::Value> VonoQuota::view(double now) {
  std::lock_guard lk(mu_);
  // The negated comparison also starts a refresh when the difference is NaN. With min_interval
  // 300000 and last_start 1000000, now 1200000 gives 200000 and starts nothing; now 1300000 gives
  // exactly 300000 and starts one.
  if (!state_.refreshing && !(min_interval > now - state_.last_start)) {
    // Both fields are set under the lock before the thread exists, so concurrent callers cannot
    // start a second refresh.
    state_.refreshing = true;
    state_.last_start = now;
    try {
      // The thread holds a shared_ptr to this, so the quota outlives every caller while it runs.
      std::thread([self = shared_from_this(), now] { self->refresh(now); }).detach();
    } catch (const std::exception& e) {
      // Only the flag is reset; last_start keeps `now`, so the next try waits a full interval.
      state_.refreshing = false;
      std::fprintf(stderr, "tev-server: vono quota: failed to spawn thread: %s\n", e.what());
    }
  }
  // Copied while the lock is held, so the caller never sees a half-replaced view.
  return state_.view;
}

bool VonoQuota::refreshing() {
  std::lock_guard lk(mu_);
  return state_.refreshing;
}

// Runs on the detached thread; every exception is caught here, since one escaping a thread would
// end the process.
void VonoQuota::refresh(double started) {
  std::optional<json::Value> fresh;
  try {
    // No reader, an empty result, or a report with no usable window leaves the old view in place.
    if (auto text = read ? read() : std::nullopt) fresh = view_of_report(*text, started);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tev-server: vono quota: %s\n", e.what());
  } catch (...) {
  }
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    if (fresh) {
      // Compares only the figures, so a report that moved only its "at" time replaces the view
      // without a notice.
      changed = start_of(fresh) != start_of(state_.view);
      state_.view = std::move(fresh);
    }
    // Cleared on every path, failures included, so a later view() can start the next refresh.
    state_.refreshing = false;
  }
  // The notifier runs after the lock is released and only for a changed view.
  if (!changed || !notify) return;
  try {
    notify();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tev-server: vono quota: %s\n", e.what());
  } catch (...) {
  }
}

// as_of is the report's allowance.asOfMs when it is a number, else the refresh's start time; one
// of the two windows may come back null while the other is kept.
std::optional<json::Value> view_of_report(std::string_view text, double started) {
  auto report = json::parse(text);
  if (!report) return std::nullopt;
  const json::Value* allowance = member(*report, "allowance");
  const double as_of = number_or(member(allowance, "asOfMs"), started);
  json::Value week = allowance ? window_of(member(allowance, "weekly"), as_of) : json::Value(nullptr);
  json::Value window = allowance ? window_of(member(allowance, "window"), as_of) : json::Value(nullptr);
  if (week.is_null() && window.is_null()) return std::nullopt;
  json::Value view = json::Value::object();
  view["week"] = std::move(week);
  view["window"] = std::move(window);
  return view;
}

// Returns null unless both fields pass; the used percentage is clamped, so 130 becomes 100 and -5
// becomes 0.
json::Value window_of(const json::Value* w, double as_of) {
  const json::Value* used = member(w, "usedPercent");
  const json::Value* resets = member(w, "resetsAtMs");
  if (!used || !used->is_number() || !std::isfinite(used->get<double>())) return nullptr;
  if (!resets || !resets->is_number() || !(resets->get<double>() > 0)) return nullptr;
  const double pct = std::min(100.0, std::max(0.0, used->get<double>()));
  // Milliseconds to seconds, then rounded half up: 12345678 ms gives 12345.678 s and 12346, while
  // 12345499 ms gives 12345.
  const double seconds = resets->get<double>() / 1000;
  const double whole = std::floor(seconds);
  json::Value out = json::Value::object();
  out["pct"] = json::number(pct);
  out["resetsAt"] = json::number(seconds - whole >= 0.5 ? whole + 1 : whole);
  out["at"] = json::number(as_of);
  return out;
}

// Joins week pct, week resetsAt, window pct and window resetsAt with "|", writing "null" for a
// missing member, so refresh can compare two views as text.
std::string start_of(const std::optional<json::Value>& view) {
  if (!view) return {};
  auto text = [&](std::string_view window, std::string_view key) {
    const json::Value* v = member(member(*view, window), key);
    return v ? json::compact(*v) : std::string("null");
  };
  return text("week", "pct") + "|" + text("week", "resetsAt") + "|" + text("window", "pct") + "|" +
         text("window", "resetsAt");
}

// ---- the process-wide quota ----

std::shared_ptr<VonoQuota> vono_quota(const std::string& state_dir) {
  // The guard is held across the check and the creation, so only one quota is made; later calls
  // with another state_dir get the first one.
  auto q = QUOTA.lock();
  if (!*q) {
    // The reader looks the store up again on each refresh, so a changed vono setting takes effect
    // at the next refresh.
    auto reader = [state_dir]() -> std::optional<std::string> {
      auto store = session_kind::store(state_dir);
      if (!store->vono) return std::nullopt;
      const json::Value snapshot = store->snapshot();
      const json::Value* enabled = member(member(snapshot, "vono"), "enabled");
      // A missing or non-boolean flag, a false flag or view-only mode all yield no report, which
      // leaves the cached view as it was.
      if (!enabled || !enabled->is_boolean() || !enabled->get<bool>() || monitor::view_only()) return std::nullopt;
      return read_vono_usage(*store->vono, USAGE_LIMIT);
    };
    auto notifier = [] {
      // With no engine registered the notice is dropped.
      auto engine = sessions::ENGINE.lock();
      if (*engine) (*engine)->live.notice("quota");
    };
    *q = VonoQuota::make(std::move(reader), std::move(notifier));
  }
  return *q;
}

// Replaced under the guard; holders of the previous shared_ptr keep using it.
void install(std::shared_ptr<VonoQuota> quota) { *QUOTA.lock() = std::move(quota); }

// ---- the usage command ----

std::optional<std::string> read_vono_usage(const std::string& command, std::chrono::milliseconds limit) {
  // Both ends are close-on-exec so neither leaks into other processes; the child receives the
  // write end only as its stdout through the spawn options.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  proc::SpawnOptions so;
  so.env.set(no_update().first, no_update().second);
  so.stdout_fd = fds[1];
  // The parent's write end is closed right after spawning, so end of file arrives once the child
  // and anything holding its stdout close theirs.
  auto pid = proc::spawn({command, "usage", "--json"}, so);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::nullopt;
  }
  // Made non-blocking because read_available reads until EAGAIN.
  const int out = fds[0];
  ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) | O_NONBLOCK);

  std::string bytes;
  bool open = true;
  int status = 0;
  Wait state = Wait::running;
  // The deadline is fixed once, so time spent reading counts against `limit`.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // After end of file the loop only sleeps and checks the child, at the same POLL_MS pace.
    if (open) {
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, POLL_MS) > 0) open = read_available(out, bytes);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
    }
    // Checked on every pass so an exit is noticed within about POLL_MS even while output keeps
    // coming.
    state = check(*pid, status);
    // Leaves on exit, on a failed waitpid, or when the deadline passes with the child still
    // running.
    if (state != Wait::running || std::chrono::steady_clock::now() >= deadline) break;
  }
  // An ended command's output is all in the pipe already; a helper it left behind holding
  // the pipe open is not waited for.
  if (state == Wait::exited && open) read_available(out, bytes);
  ::close(out);
  // Only a child still running is signalled; a failed wait is not stopped or waited for again.
  if (state == Wait::running) stop(*pid);
  // A timeout, a failed wait, death by signal or a non-zero status all give nothing, even when
  // output was read.
  if (state != Wait::exited || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  // Bytes that are not valid UTF-8 are converted lossily rather than rejected.
  return utf8::lossy(bytes);
}

}  // namespace vono_quota
