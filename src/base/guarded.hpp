// A value behind its own mutex; the only way in is a lock that releases on scope exit.
#pragma once

#include <mutex>

namespace guarded {

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(std::mutex& m, T& v) : lk_(m), v_(&v) {}
    T* operator->() const { return v_; }
    T& operator*() const { return *v_; }

   private:
    std::unique_lock<std::mutex> lk_;
    T* v_;
  };

  Lock lock() { return Lock(mu_, value_); }

 private:
  std::mutex mu_;
  T value_{};
};

}  // namespace guarded
