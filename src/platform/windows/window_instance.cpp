// The user's window program on Windows: the named mutex says who holds the
// window, and two auto-reset events beside it carry the requests. The
// installer finds the mutex and sets the close event the same way.
#include "platform/window_instance.h"

#include <windows.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "core/errors.h"

namespace corvanel {
namespace {
using namespace std::chrono_literals;

constexpr auto kHandoverLimit = 10s;  // the holder may still be starting

class EventInstance : public WindowInstance {
 public:
  EventInstance(HANDLE mutex, HANDLE show, HANDLE close) : mutex_(mutex), events_{show, close} {
    std::thread([this] { serve(); }).detach();
  }

  void on_requests(InstanceRequests requests) override {
    std::lock_guard guard(lock_);
    requests_ = std::move(requests);
  }

 private:
  // The thread lives as long as the process, and with it the handles: the
  // mutex goes away when the process ends, not before.
  void serve() {
    for (;;) {
      DWORD which = ::WaitForMultipleObjects(2, events_, FALSE, INFINITE);
      if (which != WAIT_OBJECT_0 && which != WAIT_OBJECT_0 + 1) return;
      std::function<void()> action;
      {
        std::lock_guard guard(lock_);
        action = which == WAIT_OBJECT_0 ? requests_.show : requests_.close;
      }
      if (action) action();
    }
  }

  HANDLE mutex_;
  HANDLE events_[2];
  std::mutex lock_;
  InstanceRequests requests_;
};

HANDLE create_event(const wchar_t* name) {
  HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, name);
  if (!event) throw IoError::from_windows_error(::GetLastError());
  return event;
}

// Sets the holder's show event; false while the holder has not made it yet.
bool ask_to_show() {
  HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, kShowEventName);
  if (!event) return false;
  // The holder may then bring its window in front of this launch's.
  ::AllowSetForegroundWindow(ASFW_ANY);
  bool set = ::SetEvent(event);
  ::CloseHandle(event);
  return set;
}

}  // namespace

std::unique_ptr<WindowInstance> claim_window_instance(const std::filesystem::path&) {
  auto deadline = std::chrono::steady_clock::now() + kHandoverLimit;
  do {
    HANDLE mutex = ::CreateMutexW(nullptr, FALSE, kWindowMutexName);
    if (!mutex) throw IoError::from_windows_error(::GetLastError());
    if (::GetLastError() != ERROR_ALREADY_EXISTS) {
      return std::make_unique<EventInstance>(mutex, create_event(kShowEventName),
                                             create_event(kCloseEventName));
    }
    ::CloseHandle(mutex);
    if (ask_to_show()) return nullptr;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  throw StartupError("Corvanel 已在运行，但它的窗口没有响应");
}

}  // namespace corvanel
