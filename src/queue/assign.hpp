// The assignment worker: hands queued work to idle sessions and follows up turn ends.
#pragma once

#include "base/chan.hpp"
#include "base/json.hpp"
#include "frame/web.hpp"

#include <atomic>
#include <string>
#include <variant>

namespace assign {

// Whether automatic work is on; stored once by the start-up task.
inline std::atomic<bool> AUTO{false};

struct TurnEnded {
  json::Value live;
};
struct LookAt {
  std::string repo_id;
};
using Event = std::variant<TurnEnded, LookAt>;

// Publishes the sending end of the assignment channel; false when it was already set.
bool set_tx(chan::Ptr<Event> tx);
// The sending end, or null before start-up set it.
chan::Ptr<Event> tx();

// Sends a copy of the live session into the channel; does nothing before start-up.
void turn_ended(const json::Value& live);

// The worker loop, run on its own thread for the life of the process.
void run(chan::Ptr<Event> rx, web::CtxPtr ctx, bool auto_mode);

}  // namespace assign
