#include "shell/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "core/errors.h"
#include "shell/thread_name.h"

namespace corvanel {
namespace {

// The write end of the stop-signal pipe. A signal handler can reach nothing
// else; it is set once, before the handlers are installed.
std::atomic<int> stop_signal_pipe{-1};

extern "C" void forward_stop_signal(int signo) {
  unsigned char byte = static_cast<unsigned char>(signo);
  ssize_t written = ::write(stop_signal_pipe.load(), &byte, 1);
  (void)written;
}

}  // namespace

StopSignals::StopSignals() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw IoError::from_errno(errno);
  read_fd_ = fds[0];
  stop_signal_pipe.store(fds[1]);
  struct sigaction action {};
  action.sa_handler = forward_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::thread([this] { watch(); }).detach();
}

void StopSignals::on_stop(std::function<void()> action) {
  std::lock_guard lock(mutex_);
  action_ = std::move(action);
}

void StopSignals::watch() {
  name_this_thread("kline-signals");
  for (;;) {
    unsigned char signo = 0;
    ssize_t n = ::read(read_fd_, &signo, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::function<void()> action;
    {
      std::lock_guard lock(mutex_);
      action = action_;
    }
    if (!action) std::_Exit(128 + signo);
    action();
  }
}

}  // namespace corvanel
