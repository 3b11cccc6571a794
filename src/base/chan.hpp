// An unbounded channel: many senders, one (or more) receivers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace chan {

// Senders append under the mutex and wake one receiver. After close() sends are refused, but
// values already queued are still handed out, so receivers get nothing only once the channel is
// both closed and empty.
template <class T>
class Channel {
 public:
  // False once the channel is closed.
  bool send(T v) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      q_.push_back(std::move(v));
    }
    // Notifying after the lock is released lets the woken receiver take the mutex at once.
    cv_.notify_one();
    return true;
  }
  // Waits for a value; nothing once the channel is closed and drained.
  std::optional<T> recv() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty() || closed_; });
    return pop_locked();
  }
  template <class Rep, class Per>
  std::optional<T> recv_for(std::chrono::duration<Rep, Per> d) {
    std::unique_lock lk(mu_);
    // On timeout the predicate may still be false; pop_locked then yields nothing, just as for a
    // closed, drained channel.
    cv_.wait_for(lk, d, [&] { return !q_.empty() || closed_; });
    return pop_locked();
  }
  std::optional<T> try_recv() {
    std::lock_guard lk(mu_);
    return pop_locked();
  }
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    // Every blocked receiver must wake to see the closed flag, not only one.
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  std::optional<T> pop_locked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

template <class T>
using Ptr = std::shared_ptr<Channel<T>>;

template <class T>
Ptr<T> make() {
  return std::make_shared<Channel<T>>();
}

}  // namespace chan
