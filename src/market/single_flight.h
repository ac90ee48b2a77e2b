// Identical requests in flight share one piece of work. The first caller of
// a key runs it; a caller of the same key that comes while it runs waits for
// it and gets the same result, or the same error. So does a caller that was
// asked while it ran but got a thread only after it ended (a request that
// waited in the server's queue): its request was in flight all the same. A
// request asked after the work ended runs it afresh.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>

namespace corvanel {

template <typename Value>
class SingleFlight {
 public:
  using Clock = std::chrono::steady_clock;

  // `asked_at`: when the request that needs the work arrived.
  Value run(const std::string& key, Clock::time_point asked_at,
            const std::function<Value()>& work) {
    std::promise<Value> promise;
    std::shared_future<Value> mine = promise.get_future().share();
    {
      std::unique_lock lock(mutex_);
      std::shared_future<Value> shared;
      if (auto flying = flights_.find(key); flying != flights_.end()) {
        shared = flying->second;
      } else if (const Landed* landed = landed_after(key, asked_at)) {
        shared = landed->result;
      } else {
        flights_.emplace(key, mine);
      }
      if (shared.valid()) {
        lock.unlock();
        return shared.get();  // throws the leader's error
      }
    }
    try {
      Value value = work();
      promise.set_value(value);
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
    land(key);
    return mine.get();
  }

 private:
  // A flight that has ended, kept for the requests asked while it ran.
  struct Landed {
    std::string key;
    Clock::time_point at;
    std::shared_future<Value> result;
  };
  // A request waits for a thread far less than this; a flight older is no
  // longer of use, and at most this many are kept.
  static constexpr std::chrono::minutes kKeptFor{2};
  static constexpr std::size_t kKeptAtMost = 32;

  const Landed* landed_after(const std::string& key, Clock::time_point asked_at) const {
    for (auto it = landed_.rbegin(); it != landed_.rend(); ++it) {
      if (it->key == key) return it->at >= asked_at ? &*it : nullptr;
    }
    return nullptr;
  }

  void land(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto flying = flights_.find(key);
    Clock::time_point now = Clock::now();
    landed_.push_back({key, now, flying->second});
    flights_.erase(flying);
    while (!landed_.empty() &&
           (landed_.size() > kKeptAtMost || now - landed_.front().at > kKeptFor)) {
      landed_.pop_front();
    }
  }

  std::mutex mutex_;
  std::map<std::string, std::shared_future<Value>> flights_;
  std::deque<Landed> landed_;  // oldest first
};

}  // namespace corvanel
