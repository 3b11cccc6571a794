/*
 * Holds the process-wide session namer behind an atomic pointer that only the first successful
 * `set` fills. It also reads a names file into a JSON object.
 */
#include "housekeeping/session_names.hpp"

#include "ledger/store.hpp"

#include <atomic>

namespace session_names {

namespace {
std::atomic<SessionNames*> NAMER{nullptr};
}  // namespace

bool set(std::unique_ptr<SessionNames> namer) {
  SessionNames* expected = nullptr;
  // Only the first call swaps in its pointer. On failure the unique_ptr still owns the new namer
  // and deletes it on return.
  if (!NAMER.compare_exchange_strong(expected, namer.get())) return false;
  namer.release();  // lives for the rest of the process
  return true;
}

SessionNames* get() { return NAMER.load(); }

json::Value read_names(const std::string& path) {
  auto text = store::read_text(path);
  auto v = text ? json::parse(*text) : std::nullopt;
  if (!v || !v->is_object()) return json::Value::object();
  return std::move(*v);
}

void want(const index_db::SessionRow&) {}

}  // namespace session_names
