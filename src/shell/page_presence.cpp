/*
 * Keeps the last page shown and the moment it went away as one pair under a mutex, which the watch
 * thread polls until the grace time has run out.
 */
#include "shell/page_presence.h"

namespace corvanel {

void PagePresence::shown(const std::string& page) {
  std::lock_guard lock(mutex_);
  current_ = page;
  gone_since_.reset();
}

void PagePresence::hidden(const std::string& page, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (page != current_) return;
  // A repeated goodbye keeps the first time.
  if (!gone_since_) gone_since_ = now;
}

bool PagePresence::gone_for_good(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  return gone_since_ && now - *gone_since_ >= grace_;
}

PageWatch::PageWatch(const PagePresence& presence, std::function<void()> end,
                     std::chrono::milliseconds period)
    : thread_([this, &presence, end = std::move(end), period](std::stop_token stop) {
        std::unique_lock lock(mutex_);
        // The predicate is constantly false, so a stop request also lands in the body, where the
        // next line catches it.
        while (!wake_.wait_for(lock, stop, period, [] { return false; })) {
          if (stop.stop_requested()) return;
          if (presence.gone_for_good(PagePresence::Clock::now())) {
            end();
            return;
          }
        }
      }) {}

PageWatch::~PageWatch() {
  thread_.request_stop();
  thread_.join();
}

}  // namespace corvanel
