// A one-way stop signal for work in progress on other threads: once raised,
// it stays raised. Work that can look at it does so often (a transfer's
// progress callback); a wait that cannot look registers an interruption
// (closing the handle it waits on) that cancel() runs.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <mutex>

namespace corvanel {

class Cancellation {
 public:
  Cancellation() = default;
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  // Raises the signal and runs every registered interruption.
  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // While it lives, cancel() runs the interruption given to on_cancel().
  // Its destructor returns only when that interruption is not running, so
  // what the interruption touches may go right after it.
  class Registration {
   public:
    Registration() = default;
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    friend class Cancellation;
    const Cancellation* owner_ = nullptr;
    std::list<std::function<void()>>::iterator entry_;
  };

  // Runs `interrupt` at cancel(), or at once (on this thread) when the signal
  // is raised already; `registration` must not be registered yet.
  void on_cancel(std::function<void()> interrupt, Registration& registration) const;

 private:
  std::atomic<bool> cancelled_{false};
  mutable std::mutex mutex_;  // guards the list, and is held while it runs
  mutable std::list<std::function<void()>> interruptions_;
};

}  // namespace corvanel
