// The live overview behind GET /api/live: every registered repository with its session
// settings, its live sessions, the running sessions the core does not drive and its recent
// closed sessions, with the quota figures and a few engine-wide facts.
//
// Slow work (the version-trial child, the transcript index refresh, file reads, the second
// agent's quota) happens before the engine lock is taken; under the lock the registry's
// part is only copied; the entries are assembled after it is released.
#pragma once

#include "base/json.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace live_overview {

// Closed records shown per repository: at most this many, none this old or older.
inline constexpr std::size_t CLOSED_SHOWN = 60;
inline constexpr std::int64_t CLOSED_SHOWN_MS = 604800000;

// How long each phase of one overview took.
struct Timings {
  std::chrono::nanoseconds gather{0};    // before the engine lock
  std::chrono::nanoseconds hold{0};      // with the engine lock held
  std::chrono::nanoseconds assemble{0};  // after it
};

// The whole snapshot {"seq","tmux","session","repos","versionTrial","quota","auto"}.
// Before the engine exists it shows no live or closed session and seq 0.
json::Value build(const std::string& state_dir, Timings* timings = nullptr);

// One of the second agent's session rows of the current quota week.
struct WeekRow {
  double usd = 0;
  double tokens = 0;
};

// {"week","window","usdWeek","tokensWeek","pctConverted"} from the second agent's quota view
// and week rows; null when there is no view and no row.
json::Value vono_bar(const std::optional<json::Value>& view, const std::vector<WeekRow>& rows,
                     std::optional<double> usd_per1);

}  // namespace live_overview
