// Whether the chart page of a browser's app-mode window is still there.
//
// Such a browser may keep its process running after its window has closed
// (background mode), so the process cannot tell that the window is gone. The
// page tells instead: each page, named by a random id of its own, says when
// it shows itself (its first load, a reload, a return from the back-forward
// cache) and when it goes away (pagehide). The page is gone for good once the
// last page that showed itself went away and no page showed itself within
// the grace time. A late word of a page that another has replaced counts for
// nothing, so a reload whose words cross on the way never ends the program.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace corvanel {

class PagePresence {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kGrace{5};

  explicit PagePresence(std::chrono::milliseconds grace = kGrace) : grace_(grace) {}

  void shown(const std::string& page);
  void hidden(const std::string& page, Clock::time_point now);
  bool gone_for_good(Clock::time_point now) const;

 private:
  std::chrono::milliseconds grace_;
  mutable std::mutex mutex_;
  std::string current_;                          // the page that showed itself last
  std::optional<Clock::time_point> gone_since_;  // when it went away
};

// Looks at `presence` every `period` on a thread of its own and calls `end`
// once, on that thread, when the page is gone for good. Destroying the watch
// stops the thread and waits for it.
class PageWatch {
 public:
  PageWatch(const PagePresence& presence, std::function<void()> end,
            std::chrono::milliseconds period = std::chrono::milliseconds(250));
  ~PageWatch();
  PageWatch(const PageWatch&) = delete;
  PageWatch& operator=(const PageWatch&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

}  // namespace corvanel
