// The process-wide usage-quota state, saved in "quota.json".
#pragma once

#include "base/guarded.hpp"
#include "base/json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace quota {

// Records the path of "quota.json" and loads the state from it; never stops start-up.
void open(const std::string& state_dir);

class Quota {
 public:
  // Takes a Claude Code session's rate-limit windows and turn summary; true when the quota
  // changed (the caller then tells the web clients).
  bool ingest_stream(const std::string& session_id, const std::optional<json::Value>& rate_limit,
                     const std::optional<json::Value>& summary, std::int64_t now);
};

// Taken inside the engine lock or with no other lock held; never the other way round.
inline guarded::Guarded<Quota> QUOTA;

}  // namespace quota
