// Getting work onto the thread that runs GLib's default main context, the one
// thread on which GTK may be called.
#pragma once

#include <functional>

namespace corvanel {

// Queues `job` to run on the next iteration of the default main context.
void post_to_main_context(std::function<void()> job);

// Runs `job` on the default main context and waits until it has run. Must not
// be called from the thread that iterates that context.
void run_on_main_context_and_wait(std::function<void()> job);

// Whether the calling thread may call GTK now: it owns the default main
// context, or nobody does and it can take it. A taken context is released
// when the returned guard goes out of scope.
class MainContextAccess {
 public:
  MainContextAccess();
  ~MainContextAccess();
  MainContextAccess(const MainContextAccess&) = delete;
  MainContextAccess& operator=(const MainContextAccess&) = delete;
  bool granted() const { return granted_; }

 private:
  bool granted_ = false;
  bool acquired_ = false;
};

}  // namespace corvanel
