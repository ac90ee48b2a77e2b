#include "shell/stop_signals.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "core/errors.h"
#include "shell/thread_name.h"

namespace corvanel {
namespace {

#ifdef _WIN32
// Windows has no signals: Ctrl+C, Ctrl+Break and the console's closing come
// to a handler on a thread of the system's, which writes the number of the
// signal they stand for into the pipe.
std::atomic<HANDLE> stop_signal_pipe{nullptr};
// The system allows a closing console's handler 5 s.
constexpr DWORD kCloseGraceMs = 5000;

BOOL WINAPI forward_console_control(DWORD event) {
  unsigned char byte = event == CTRL_C_EVENT ? 2 : 15;  // SIGINT, else SIGTERM
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  DWORD written = 0;
  ::WriteFile(stop_signal_pipe.load(), &byte, 1, &written, nullptr);
  // The system ends the process as soon as the handler of a closing console
  // returns: hold it while the shutdown runs, which ends the process itself.
  if (event == CTRL_CLOSE_EVENT) ::Sleep(kCloseGraceMs);
  return TRUE;
}
#else
// The write end of the stop-signal pipe. A signal handler can reach nothing
// else; it is set once, before the handlers are installed.
std::atomic<int> stop_signal_pipe{-1};

extern "C" void forward_stop_signal(int signo) {
  unsigned char byte = static_cast<unsigned char>(signo);
  ssize_t written = ::write(stop_signal_pipe.load(), &byte, 1);
  (void)written;
}
#endif

}  // namespace

#ifdef _WIN32
StopSignals::StopSignals() {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, nullptr, 0)) {
    throw IoError::from_windows_error(::GetLastError());
  }
  read_fd_ = read_end;
  stop_signal_pipe.store(write_end);
  ::SetConsoleCtrlHandler(forward_console_control, TRUE);
  std::thread([this] { watch(); }).detach();
}
#else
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
#endif

void StopSignals::on_stop(std::function<void()> action) {
  std::lock_guard lock(mutex_);
  action_ = std::move(action);
}

void StopSignals::watch() {
  name_this_thread("kline-signals");
  for (;;) {
    unsigned char signo = 0;
#ifdef _WIN32
    DWORD n = 0;
    if (!::ReadFile(read_fd_, &signo, 1, &n, nullptr) || n == 0) return;
#else
    ssize_t n = ::read(read_fd_, &signo, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
#endif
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
