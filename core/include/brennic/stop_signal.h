// A watched boolean: the engine task's stop signal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace brennic {

class StopSignal {
 public:
  // Sets the value and wakes every waiter.
  void send(bool value) {
    {
      std::lock_guard lock(mutex_);
      value_ = value;
      ++changes_;
    }
    changed_.notify_all();
  }

  [[nodiscard]] bool value() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // Waits until `timeout` has passed or the value was sent again, whatever it now is.
  void wait_for_change(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    const auto seen = changes_;
    changed_.wait_for(lock, timeout, [&] { return changes_ != seen; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool value_ = false;
  unsigned long changes_ = 0;
};

}  // namespace brennic
