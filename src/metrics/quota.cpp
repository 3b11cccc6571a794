/*
 * open returns at once and ingest_stream always answers false, so no quota change is ever
 * reported.
 */
#include "metrics/quota.hpp"

namespace quota {

void open(const std::string&) {}

bool Quota::ingest_stream(const std::string&, const std::optional<json::Value>&, const std::optional<json::Value>&,
                          std::int64_t) {
  return false;
}

}  // namespace quota
