// One window per user. The first program that opens a window becomes the
// user's window program for as long as it runs; a later launch in window mode
// hands over to it (it brings its window to the front, or opens it again)
// and ends. Serve mode and the self-tests never claim it.
//
// Linux: an exclusive lock on "window.lock" in the data folder, held for the
// life of the process, and beside it the socket "window.sock" (mode 0600,
// callers of another user refused). Windows: the mutex kWindowMutexName in
// the session's Local\ namespace, and the events kShowEventName and
// kCloseEventName beside it; the installer looks for the mutex and sets the
// close event.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

namespace corvanel {

inline constexpr const wchar_t* kWindowMutexName = L"Local\\Corvanel.Window";
inline constexpr const wchar_t* kShowEventName = L"Local\\Corvanel.Window.Show";
inline constexpr const wchar_t* kCloseEventName = L"Local\\Corvanel.Window.Close";

// What the window program is asked to do.
struct InstanceRequests {
  std::function<void()> show;   // a later launch: bring the window to the front
  std::function<void()> close;  // the installer: close the window and end
};

// Held by the user's window program until it ends.
class WindowInstance {
 public:
  virtual ~WindowInstance() = default;
  // The actions for later requests; they run on a thread of the instance's
  // own. Until set (the window is still being made) requests are answered
  // and dropped; empty actions drop them again.
  virtual void on_requests(InstanceRequests requests) = 0;
};

// Claims the user's window program for this process. When another program
// holds it, asks that one to show its window and returns null. Throws
// StartupError when the running program does not take the request within a
// few seconds.
std::unique_ptr<WindowInstance> claim_window_instance(const std::filesystem::path& data_dir);

}  // namespace corvanel
