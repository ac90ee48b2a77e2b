// A stand-in for the browser that the Windows window starts in app mode. Put
// where the program looks for msedge.exe or chrome.exe, it behaves as a
// browser window that opens the page and is then closed at once: it loads the
// --app URL, writes "record.json" beside itself (its arguments as it read
// them, and how the page answered) and exits, 0 when the page answered 200.
//
// With CORVANEL_STAND_IN_BACKGROUND set to a number of seconds it plays a
// browser that runs on in the background after its window has closed: it
// takes the page's cookie, says what the page says when it shows itself and
// when it goes away, writes "record.json", stays that long and then writes
// "background-done" beside itself.
#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/files.h"
#include "core/http_get.h"
#include "core/json.h"
#include "core/wide_text.h"
#include "shell/loopback_http.h"

namespace {

std::wstring own_path() {
  std::wstring path(MAX_PATH * 4, L'\0');
  DWORD size = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(size);
  return path;
}

std::string page_title(const std::string& html) {
  size_t start = html.find("<title>");
  if (start == std::string::npos) return "";
  start += 7;
  size_t end = html.find("</title>", start);
  return end == std::string::npos ? "" : html.substr(start, end - start);
}

// What the chart page sends on pageshow and pagehide, with the cookie that
// its first request got; the status of each answer.
corvanel::Json page_comes_and_goes(const std::string& url) {
  using namespace std::chrono_literals;
  corvanel::Json statuses = corvanel::Json::array();
  size_t port_at = url.find(':', url.find("//")) + 1;
  int port = std::atoi(url.c_str() + port_at);
  std::string target = url.substr(url.find('/', port_at));
  corvanel::LoopbackReply first = corvanel::loopback_get(port, target, {}, 10s);
  std::string cookie = first.header("Set-Cookie").value_or("");
  cookie = cookie.substr(0, cookie.find(';'));
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Cookie", cookie}, {"Origin", "http://127.0.0.1:" + std::to_string(port)}};
  for (const char* word : {"/api/client/page-shown", "/api/client/page-hidden"}) {
    statuses.push_back(
        corvanel::loopback_request(port, "POST", word, headers, "stand-in-page", 10s).status);
  }
  return statuses;
}

}  // namespace

int main() {
  using corvanel::Json;
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  Json record = Json::object();
  record["arguments"] = Json::array();
  std::string url;
  for (int i = 1; i < argc; ++i) {
    std::string argument = corvanel::to_utf8(argv[i]);
    if (argument.rfind("--app=", 0) == 0) url = argument.substr(6);
    record["arguments"].push_back(argument);
  }
  ::LocalFree(argv);

  corvanel::HttpGetResult page = corvanel::http_get(url, {}, 10.0);
  record["status"] = page.status;
  record["error"] = page.error;
  record["title"] = page_title(page.body);

  std::filesystem::path folder = std::filesystem::path(own_path()).parent_path();
  const char* background = std::getenv("CORVANEL_STAND_IN_BACKGROUND");
  if (background) record["words"] = page_comes_and_goes(url);
  corvanel::replace_file_atomically(folder / "record.json", corvanel::write_json(record));
  if (background) {
    ::Sleep(static_cast<DWORD>(std::atoi(background)) * 1000);
    corvanel::replace_file_atomically(folder / "background-done", "");
  }
  return page.ok() && page.status == 200 ? 0 : 1;
}
