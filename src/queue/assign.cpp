/*
 * Holds the assignment channel's sending end in a mutex-guarded cell that set_tx sets once.
 * turn_ended sends through it when it is set, and run keeps receiving until recv gives nothing.
 */
#include "queue/assign.hpp"

#include <mutex>

namespace assign {

namespace {
std::mutex tx_mu;
chan::Ptr<Event> tx_cell;
}  // namespace

bool set_tx(chan::Ptr<Event> tx) {
  std::lock_guard lk(tx_mu);
  if (tx_cell) return false;
  tx_cell = std::move(tx);
  return true;
}

chan::Ptr<Event> tx() {
  std::lock_guard lk(tx_mu);
  return tx_cell;
}

void turn_ended(const json::Value& live) {
  if (auto t = tx()) t->send(TurnEnded{live});
}

void run(chan::Ptr<Event> rx, web::CtxPtr, bool) {
  while (rx->recv()) {
  }
}

}  // namespace assign
