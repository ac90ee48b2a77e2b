// A stand-in for the browser that the Windows window starts in app mode. Put
// where the program looks for msedge.exe or chrome.exe, it loads the --app
// URL and writes "record.json" beside itself: its arguments as it read them,
// and how the page answered. Every start also adds a line to "starts.txt".
//
// STAND_IN_BROWSER in its environment (passed on by the program) says what
// it does then:
// - unset: it behaves as a window that is closed at once: it exits, 0 when
//   the page answered 200;
// - "stay": it shows a window titled with the page's title until that window
//   is closed;
// - "background": as "stay", but the process runs on without a window once
//   its windows are closed, as a browser in background mode does;
// - "background-page": as "background", and its first page says what the
//   chart page says in app mode: that it shows itself once loaded, and that
//   it goes when its window is closed (with the cookie its first request
//   got, and its own Origin). The status of each answer goes into "words".
// As a browser does with one profile, a second start while one runs in
// "stay" or "background" hands its --app URL to the running one, which opens
// a window on it, and exits 0 at once. Each page opened is added to
// "opened" in the record.
#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/files.h"
#include "core/http_get.h"
#include "core/json.h"
#include "core/wide_text.h"
#include "shell/loopback_http.h"

namespace {
namespace fs = std::filesystem;
using corvanel::Json;

constexpr const wchar_t* kHubClass = L"CorvanelStandInBrowserHub";
constexpr const wchar_t* kPageClass = L"CorvanelStandInBrowserPage";

fs::path own_folder() {
  std::wstring path(MAX_PATH * 4, L'\0');
  DWORD size = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(size);
  return fs::path(path).parent_path();
}

std::string page_title(const std::string& html) {
  size_t start = html.find("<title>");
  if (start == std::string::npos) return "";
  start += 7;
  size_t end = html.find("</title>", start);
  return end == std::string::npos ? "" : html.substr(start, end - start);
}

struct Browser {
  Json record = Json::object();
  bool background = false;
  int pages = 0;
  // "background-page": where the first page says its words, and how.
  int port = 0;
  std::vector<std::pair<std::string, std::string>> word_headers;
};
Browser* browser = nullptr;

void save_record() {
  corvanel::replace_file_atomically(own_folder() / "record.json",
                                    corvanel::write_json(browser->record));
}

// Loads the page and records it; true when it answered 200.
bool load(const std::string& url, std::string* title) {
  corvanel::HttpGetResult page = corvanel::http_get(url, {}, 10.0);
  *title = page_title(page.body);
  Json opened = Json::object();
  opened["url"] = url;
  opened["status"] = page.status;
  opened["error"] = page.error;
  browser->record["opened"].push_back(opened);
  return page.ok() && page.status == 200;
}

// The first page's word, POSTed as its script's beacon would be.
void say(const char* path) {
  using namespace std::chrono_literals;
  if (!browser->port) return;
  int status = 0;
  try {
    status = corvanel::loopback_request(browser->port, "POST", path, browser->word_headers,
                                        "stand-in-page", 10s)
                 .status;
  } catch (const std::exception&) {
    // No answer: status 0.
  }
  browser->record["words"].push_back(Json::array({path, status}));
  save_record();
}

// The first page's cookie, taken as the page's first request takes it.
void take_cookie(const std::string& url) {
  using namespace std::chrono_literals;
  size_t port_at = url.find(':', url.find("//")) + 1;
  browser->port = std::atoi(url.c_str() + port_at);
  corvanel::LoopbackReply first =
      corvanel::loopback_get(browser->port, url.substr(url.find('/', port_at)), {}, 10s);
  std::string cookie = first.header("Set-Cookie").value_or("");
  browser->word_headers = {{"Cookie", cookie.substr(0, cookie.find(';'))},
                           {"Origin", "http://127.0.0.1:" + std::to_string(browser->port)}};
}

void open_window(const std::string& title) {
  HWND page = ::CreateWindowExW(0, kPageClass, corvanel::to_wide(title).c_str(),
                                WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, 640, 400, nullptr,
                                nullptr, ::GetModuleHandleW(nullptr), nullptr);
  if (page) ++browser->pages;
}

LRESULT CALLBACK page_procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_DESTROY) {
    say("/api/client/page-hidden");
    browser->port = 0;  // only the first page speaks
    if (--browser->pages == 0 && !browser->background) ::PostQuitMessage(0);
    return 0;
  }
  return ::DefWindowProcW(window, message, w, l);
}

// The hidden window that takes the URLs of later starts; closing it (the
// program closes every window of the process) ends the browser.
LRESULT CALLBACK hub_procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_COPYDATA) {
    auto* data = reinterpret_cast<const COPYDATASTRUCT*>(l);
    std::string url(static_cast<const char*>(data->lpData), data->cbData);
    std::string title;
    load(url, &title);
    save_record();
    open_window(title);
    return TRUE;
  }
  if (message == WM_CLOSE) {
    ::PostQuitMessage(0);
    return 0;
  }
  return ::DefWindowProcW(window, message, w, l);
}

void register_class(const wchar_t* name, WNDPROC procedure) {
  WNDCLASSW type{};
  type.lpfnWndProc = procedure;
  type.hInstance = ::GetModuleHandleW(nullptr);
  type.lpszClassName = name;
  ::RegisterClassW(&type);
}

// A running stand-in takes the URL; true when one did.
bool hand_over(const std::string& url) {
  HWND hub = ::FindWindowW(kHubClass, nullptr);
  if (!hub) return false;
  COPYDATASTRUCT data{0, static_cast<DWORD>(url.size()), const_cast<char*>(url.data())};
  DWORD_PTR result = 0;
  return ::SendMessageTimeoutW(hub, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data),
                               SMTO_ABORTIFHUNG, 15000, &result) &&
         result == TRUE;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  Browser state;
  browser = &state;
  state.record["arguments"] = Json::array();
  state.record["opened"] = Json::array();
  std::string url;
  for (int i = 1; i < argc; ++i) {
    std::string argument = corvanel::to_utf8(argv[i]);
    if (argument.rfind("--app=", 0) == 0) url = argument.substr(6);
    state.record["arguments"].push_back(argument);
  }
  ::LocalFree(argv);
  std::ofstream(own_folder() / "starts.txt", std::ios::app) << url << "\n";

  const char* mode = std::getenv("STAND_IN_BROWSER");
  std::string stays = mode ? mode : "";
  if (!stays.empty() && hand_over(url)) return 0;

  std::string title;
  bool answered = load(url, &title);
  state.record["status"] = state.record["opened"][0]["status"];
  state.record["error"] = state.record["opened"][0]["error"];
  state.record["title"] = title;
  save_record();
  if (stays.empty()) return answered ? 0 : 1;

  state.background = stays == "background" || stays == "background-page";
  if (stays == "background-page") {
    state.record["words"] = Json::array();
    take_cookie(url);
    say("/api/client/page-shown");
  }
  register_class(kHubClass, hub_procedure);
  register_class(kPageClass, page_procedure);
  ::CreateWindowExW(0, kHubClass, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                    ::GetModuleHandleW(nullptr), nullptr);
  open_window(title);
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  return 0;
}
