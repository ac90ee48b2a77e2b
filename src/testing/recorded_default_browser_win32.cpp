#include "testing/recorded_default_browser.h"

#include <windows.h>

#include <stdexcept>

#include "core/files.h"
#include "core/wide_text.h"
#include "testing/subprocess.h"

namespace corvanel::testing {
namespace fs = std::filesystem;

namespace {

constexpr const wchar_t* kSettingKey = L"Software\\Wine\\WineBrowser";
constexpr const wchar_t* kSettingValue = L"Browsers";

// The host's name of a file of the prefix, through the call Wine's kernel32
// exports for it.
std::string unix_path(const fs::path& path) {
  using Convert = char* (*)(const wchar_t*);
  FARPROC exported =
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name");
  auto convert = reinterpret_cast<Convert>(reinterpret_cast<void (*)()>(exported));
  if (!convert) throw std::runtime_error("not running under Wine");
  char* name = convert(path.wstring().c_str());
  if (!name) throw std::runtime_error("no host name for " + path.string());
  std::string text = name;
  ::HeapFree(::GetProcessHeap(), 0, name);
  return text;
}

std::optional<std::wstring> read_setting() {
  wchar_t value[4096];
  DWORD size = sizeof value;
  if (::RegGetValueW(HKEY_CURRENT_USER, kSettingKey, kSettingValue, RRF_RT_REG_SZ, nullptr, value,
                     &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(value);
}

void write_setting(const std::wstring& value) {
  LSTATUS status =
      ::RegSetKeyValueW(HKEY_CURRENT_USER, kSettingKey, kSettingValue, REG_SZ, value.c_str(),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS) throw std::runtime_error("cannot set Wine's browser setting");
}

fs::path record_path(const fs::path& folder) {
  return folder / "opened-urls.txt";
}

}  // namespace

RecordedDefaultBrowser::RecordedDefaultBrowser() : previous_(read_setting()) {
  fs::path record = record_path(folder_.path());
  write_text_file(record, "");
  // sh -c SCRIPT RECORD URL: the script sees the record as $0, the URL as $1.
  // Commas would split the setting into several commands; paths here have none.
  write_setting(L"/bin/sh -c \"printf '%s\\n' \\\"$1\\\" >> \\\"$0\\\"\" " +
                quote_argument(to_wide(unix_path(record))));
}

RecordedDefaultBrowser::~RecordedDefaultBrowser() {
  if (previous_) {
    write_setting(*previous_);
  } else {
    ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kSettingKey, kSettingValue);
  }
}

std::vector<std::string> RecordedDefaultBrowser::urls() const {
  std::string text = read_file(record_path(folder_.path())).value_or("");
  std::vector<std::string> urls;
  // Whole lines only: the recorder may be writing the last one.
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    urls.push_back(text.substr(start, end - start));
  }
  return urls;
}

std::vector<std::string> RecordedDefaultBrowser::wait_for_urls(
    size_t count, std::chrono::milliseconds timeout) const {
  wait_until([&] { return urls().size() >= count; }, timeout);
  return urls();
}

}  // namespace corvanel::testing
