// The second agent's usage quota: the last report of `vono usage --json` kept as a small
// view {"week","window"}, refreshed in the background at most once per interval when the
// view is read, and a live "quota" notice to the web clients when its figures change.
//
// Lock: the view's own mutex only, never held while the usage command runs or while the
// engine lock is taken by the notifier.
#pragma once

#include "base/guarded.hpp"
#include "base/json.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vono_quota {

inline constexpr double MIN_INTERVAL_MS = 300000;
// A usage command still running after this long is stopped.
inline constexpr std::chrono::milliseconds USAGE_LIMIT{15000};
// A stopped usage command that outlives SIGTERM this long gets SIGKILL.
inline constexpr std::chrono::milliseconds STOP_GRACE{3000};

class VonoQuota : public std::enable_shared_from_this<VonoQuota> {
 public:
  using Reader = std::function<std::optional<std::string>()>;
  using Notifier = std::function<void()>;

  // Use make(): a refresh thread keeps the quota alive while it runs.
  static std::shared_ptr<VonoQuota> make(Reader read, Notifier notify, double min_interval = MIN_INTERVAL_MS);

  // A copy of the current view (none before the first good report); starts a refresh on a
  // thread of its own when none runs and the last one started at least min_interval before
  // `now`. Never waits for the usage command.
  std::optional<json::Value> view(double now);
  // The body of a refresh thread: reads a report, replaces the view when it has a usable
  // window and notifies when the figures (not only the report time) changed.
  void refresh(double started);
  // Whether a refresh runs now.
  bool refreshing();

  const Reader read;      // runs `vono usage --json`; nothing when it cannot
  const Notifier notify;  // tells the web clients

 private:
  VonoQuota(Reader read, Notifier notify, double min_interval);

  struct State {
    std::optional<json::Value> view;
    double last_start = 0;
    bool refreshing = false;
  };
  std::mutex mu_;
  State state_;

 public:
  const double min_interval;
};

// The process-wide quota; null until vono_quota() or install() sets it.
inline guarded::Guarded<std::shared_ptr<VonoQuota>> QUOTA;

// QUOTA, created on first use for the state folder: its reader runs the session-kind
// store's vono command when vono is switched on and the core is not view-only; its notifier
// sends a "quota" notice through the engine's registry.
std::shared_ptr<VonoQuota> vono_quota(const std::string& state_dir);
// Puts another quota in its place (tests give each case one of its own).
void install(std::shared_ptr<VonoQuota> quota);

// Runs `command usage --json` with the core's environment plus VONO_NO_AUTO_UPDATE=1,
// standard input and error discarded; its output when it exits with status 0 within
// `limit`, else nothing (a command still running then is stopped with SIGTERM).
std::optional<std::string> read_vono_usage(const std::string& command, std::chrono::milliseconds limit);

// {"pct","resetsAt","at"} of one report window, or null when it has no finite
// "usedPercent" or no "resetsAtMs" above 0.
json::Value window_of(const json::Value* window, double as_of);

// The figures of a view as one text ("" for none); the report times are not part of it.
std::string start_of(const std::optional<json::Value>& view);

// The view a usage report gives; nothing when it is not JSON or has no usable window.
std::optional<json::Value> view_of_report(std::string_view text, double started);

}  // namespace vono_quota
