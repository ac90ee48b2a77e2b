// A stand-in for the browser that the Windows window starts in app mode. Put
// where the program looks for msedge.exe or chrome.exe, it behaves as a
// browser window that opens the page and is then closed at once: it loads the
// --app URL, writes "record.json" beside itself (its arguments as it read
// them, and how the page answered) and exits, 0 when the page answered 200.
#include <windows.h>

#include <shellapi.h>

#include <string>

#include "core/files.h"
#include "core/http_get.h"
#include "core/json.h"
#include "core/wide_text.h"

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
  corvanel::replace_file_atomically(folder / "record.json", corvanel::write_json(record));
  return page.ok() && page.status == 200 ? 0 : 1;
}
