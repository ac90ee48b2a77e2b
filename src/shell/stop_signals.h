// SIGINT and SIGTERM end the program gracefully: serve mode stops serving, a
// window closes. Until an action is set they end the process at once with
// status 128 + the signal number.
#pragma once

#include <functional>
#include <mutex>

namespace corvanel {

// Installs the handlers when constructed; one per process. The handler only
// writes the signal number to a pipe, so it works on whichever thread the
// signal lands (libraries start threads of their own before main runs); a
// thread of its own reads the pipe and runs the action.
class StopSignals {
 public:
  StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The action for the next signal; an empty action ends the process again.
  void on_stop(std::function<void()> action);

 private:
  void watch();

#ifdef _WIN32
  void* read_fd_ = nullptr;  // the pipe's read end, a HANDLE
#else
  int read_fd_ = -1;
#endif
  std::mutex mutex_;
  std::function<void()> action_;
};

}  // namespace corvanel
