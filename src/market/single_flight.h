// Identical requests in flight share one piece of work: the first caller of
// a key runs it; callers of the same key that come while it runs wait for it
// and get the same result, or the same error. A call that comes after it
// has ended runs the work afresh: nothing is kept.
#pragma once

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
  Value run(const std::string& key, const std::function<Value()>& work) {
    std::promise<Value> promise;
    {
      std::unique_lock lock(mutex_);
      auto found = flights_.find(key);
      if (found != flights_.end()) {
        std::shared_future<Value> flight = found->second;
        lock.unlock();
        return flight.get();  // throws the leader's error
      }
      flights_.emplace(key, promise.get_future().share());
    }
    // The flight ends before its result is told: a caller that comes later
    // starts its own.
    auto end_flight = [&] {
      std::lock_guard lock(mutex_);
      flights_.erase(key);
    };
    try {
      Value value = work();
      end_flight();
      promise.set_value(value);
      return value;
    } catch (...) {
      end_flight();
      promise.set_exception(std::current_exception());
      throw;
    }
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_future<Value>> flights_;
};

}  // namespace corvanel
