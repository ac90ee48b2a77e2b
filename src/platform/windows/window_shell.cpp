// The window on Windows: a browser's app mode, a window of the page alone.
// Edge, which every Windows 10 and 11 machine has, else Chrome, runs with a
// profile of the program's own, so that the browser process it starts is the
// window: when that process ends, the window has closed. The page has no
// bridge there; the URL tells it that it is in app mode, so that it leaves
// the title bar to the browser. The window opens at the page's size, centred.
// A browser set to run in the background may keep its process after the
// window has closed: the page then tells when it goes (needs_page_watch()).
// Without either browser the chart opens in the default browser beside a
// message box, and closing the box ends the program.
//
// A host on the system web view (WebView2) would be one more implementation
// of this interface.
#include "platform/window_shell.h"

#include <windows.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "core/wide_text.h"
#include "platform/message_box.h"
#include "platform/open_url.h"
#include "platform/window_module.h"

namespace corvanel {
namespace {
namespace fs = std::filesystem;

struct Browser {
  const wchar_t* executable;      // its App Paths name
  const wchar_t* install_folder;  // below a Program Files folder or AppData\Local
  const char* profile_suffix;     // of the profile folder beside the web storage
};

const Browser kBrowsers[] = {
    {L"msedge.exe", L"Microsoft\\Edge\\Application", "-edge"},
    {L"chrome.exe", L"Google\\Chrome\\Application", "-chrome"},
};

std::optional<fs::path> registered_app_path(HKEY root, const wchar_t* executable) {
  std::wstring key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";
  key += executable;
  wchar_t value[MAX_PATH * 2];
  DWORD size = sizeof value;
  if (::RegGetValueW(root, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::wstring path = value;
  if (path.size() >= 2 && path.front() == L'"' && path.back() == L'"') {
    path = path.substr(1, path.size() - 2);
  }
  return fs::path(path);
}

std::optional<fs::path> environment_folder(const wchar_t* name) {
  const wchar_t* value = ::_wgetenv(name);
  if (!value || !*value) return std::nullopt;
  return fs::path(value);
}

// The registry's App Paths, then the usual install folders.
std::optional<fs::path> find_browser(const Browser& browser) {
  std::vector<fs::path> candidates;
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    if (auto path = registered_app_path(root, browser.executable)) candidates.push_back(*path);
  }
  for (const wchar_t* folder : {L"ProgramFiles(x86)", L"ProgramFiles", L"LOCALAPPDATA"}) {
    if (auto base = environment_folder(folder)) {
      candidates.push_back(*base / browser.install_folder / browser.executable);
    }
  }
  std::error_code ignored;
  for (const fs::path& candidate : candidates) {
    if (fs::is_regular_file(candidate, ignored)) return candidate;
  }
  return std::nullopt;
}

BOOL CALLBACK close_if_owned(HWND window, LPARAM process_id) {
  DWORD owner = 0;
  ::GetWindowThreadProcessId(window, &owner);
  if (owner == static_cast<DWORD>(process_id)) ::PostMessageW(window, WM_CLOSE, 0, 0);
  return TRUE;
}

struct VisibleWindowSearch {
  DWORD process_id;
  HWND found = nullptr;
};

BOOL CALLBACK find_visible_window(HWND window, LPARAM search_address) {
  auto* search = reinterpret_cast<VisibleWindowSearch*>(search_address);
  DWORD owner = 0;
  ::GetWindowThreadProcessId(window, &owner);
  if (owner != search->process_id || !::IsWindowVisible(window) || ::GetWindow(window, GW_OWNER)) {
    return TRUE;
  }
  search->found = window;
  return FALSE;
}

void bring_to_front(HWND window) {
  if (::IsIconic(window)) ::ShowWindow(window, SW_RESTORE);
  ::SetForegroundWindow(window);
}

// Where a window of `width` × `height` stands centred in the work area of the
// primary screen (the screen without the task bar), pulled in to stay on it.
POINT centred_position(int width, int height) {
  RECT area{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
  ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
  LONG x = area.left + (area.right - area.left - width) / 2;
  LONG y = area.top + (area.bottom - area.top - height) / 2;
  return POINT{std::max(x, area.left), std::max(y, area.top)};
}

// The chart URL with the word that the page is in a browser's app mode,
// whose title bar the browser draws.
std::string app_mode_url(const std::string& url) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + "window=app";
}

// The browser's command line in app mode on the chart, with the program's
// own profile, at the window's size and centred.
struct BrowserLaunch {
  fs::path executable;
  std::wstring command;
};

BrowserLaunch browser_launch(const fs::path& executable, const std::string& url,
                             const fs::path& profile, int width, int height) {
  POINT at = centred_position(width, height);
  std::wstring command = quote_argument(executable.wstring());
  command += L" " + quote_argument(L"--app=" + to_wide(app_mode_url(url)));
  command += L" " + quote_argument(L"--user-data-dir=" + profile.wstring());
  command += L" --no-first-run";
  command += L" --window-size=" + std::to_wstring(width) + L"," + std::to_wstring(height);
  command += L" --window-position=" + std::to_wstring(at.x) + L"," + std::to_wstring(at.y);
  return {executable, command};
}

PROCESS_INFORMATION start_process(const BrowserLaunch& launch) {
  std::wstring command = launch.command;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(launch.executable.c_str(), command.data(), nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &startup, &info)) {
    throw WindowShellError("无法启动浏览器窗口：" + launch.executable.string() + "（错误 " +
                           std::to_string(::GetLastError()) + "）");
  }
  ::CloseHandle(info.hThread);
  return info;
}

// How long a closed window's browser process is given to end.
constexpr DWORD kBrowserEndMilliseconds = 5000;

// The browser process that is the window. Closing asks its windows to close
// and bounds the wait: a browser that runs on in the background after its
// window has gone must not keep the program alive.
class BrowserWindow : public DesktopWindow {
 public:
  explicit BrowserWindow(BrowserLaunch launch)
      : launch_(std::move(launch)), closed_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    PROCESS_INFORMATION info = start_process(launch_);
    process_ = info.hProcess;
    process_id_ = info.dwProcessId;
  }
  ~BrowserWindow() override {
    ::CloseHandle(process_);
    if (closed_) ::CloseHandle(closed_);
  }

  // The app window's own title bar minimises and maximises it.
  void minimize() override {}
  void maximize() override {}
  void restore() override {}
  void close() override {
    ::EnumWindows(close_if_owned, static_cast<LPARAM>(process_id_));
    if (closed_) ::SetEvent(closed_);
  }

  // A browser that runs on without a window gets the chart again the way a
  // browser takes a second start: the new process hands the address to the
  // running one and ends, and that one stays the window.
  void present() override {
    VisibleWindowSearch search{process_id_};
    ::EnumWindows(find_visible_window, reinterpret_cast<LPARAM>(&search));
    if (search.found) {
      bring_to_front(search.found);
      return;
    }
    try {
      ::CloseHandle(start_process(launch_).hProcess);
    } catch (const WindowShellError&) {
      // The running window program goes on as it was.
    }
  }

  // Until the browser process ends; after close(), at most a few seconds
  // more, for a browser that runs on in the background.
  void wait_until_closed() {
    HANDLE handles[] = {process_, closed_};
    DWORD woken = ::WaitForMultipleObjects(closed_ ? 2 : 1, handles, FALSE, INFINITE);
    if (woken == WAIT_OBJECT_0 + 1) ::WaitForSingleObject(process_, kBrowserEndMilliseconds);
  }

 private:
  BrowserLaunch launch_;
  HANDLE closed_;
  HANDLE process_ = nullptr;
  DWORD process_id_ = 0;
};

// No browser of its own: the default browser shows the chart; the box stands
// for the window.
class BoxWindow : public DesktopWindow {
 public:
  BoxWindow(std::string title, std::string url) : title_(std::move(title)), url_(std::move(url)) {}

  void minimize() override {}
  void maximize() override {}
  void restore() override {}
  void close() override {
    if (HWND box = find_box()) ::PostMessageW(box, WM_CLOSE, 0, 0);
  }
  // The chart again in the default browser, where the user may have closed
  // it, and the box in front.
  void present() override {
    open_in_default_browser(url_);
    if (HWND box = find_box()) bring_to_front(box);
  }

  // Returns once the box has been closed, or at once when none can be shown.
  void wait_until_closed() {
    std::wstring text =
        to_wide("K 线图已在默认浏览器中打开。\n\n关闭此窗口即退出 " + title_ + "。");
    ::MessageBoxW(nullptr, text.c_str(), to_wide(title_).c_str(),
                  MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
  }

 private:
  HWND find_box() const { return ::FindWindowW(L"#32770", to_wide(title_).c_str()); }

  std::string title_;
  std::string url_;
};

class BrowserAppShell : public WindowShell {
 public:
  void apply_settings(const ShellSettings&) override {}

  DesktopWindow& create_window(const WindowOptions& options, BridgeHandler) override {
    for (const Browser& browser : kBrowsers) {
      std::optional<fs::path> executable = find_browser(browser);
      if (!executable) continue;
      fs::path profile = options.storage_dir;
      profile += browser.profile_suffix;
      browser_ = std::make_unique<BrowserWindow>(
          browser_launch(*executable, options.url, profile, options.width, options.height));
      return *browser_;
    }
    if (!open_in_default_browser(options.url)) {
      throw WindowShellError("未找到 Edge 或 Chrome，也无法在默认浏览器中打开 K 线图");
    }
    box_ = std::make_unique<BoxWindow>(options.title, options.url);
    return *box_;
  }

  void on_closed(std::function<void()> callback) override { closed_ = std::move(callback); }

  // The browser's process may outlive its window; the box is a window of
  // the program's own.
  bool needs_page_watch() const override { return browser_ != nullptr; }

  void run() override {
    if (browser_) browser_->wait_until_closed();
    if (box_) box_->wait_until_closed();
    if (closed_) closed_();
  }

 private:
  std::unique_ptr<BrowserWindow> browser_;
  std::unique_ptr<BoxWindow> box_;
  std::function<void()> closed_;
};

}  // namespace

// The window shell is part of the program on Windows: there is no module
// folder to name.
void use_window_module_folder(const fs::path&) {}

std::unique_ptr<WindowShell> load_window_shell() {
  return std::make_unique<BrowserAppShell>();
}

}  // namespace corvanel
