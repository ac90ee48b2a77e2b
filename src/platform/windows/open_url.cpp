/*
 * Hands a web address or a folder to the Windows shell's "open" verb, which picks the program
 * registered for it.
 */
#include "platform/open_url.h"

#include <windows.h>

#include <shellapi.h>

#include "core/wide_text.h"

namespace corvanel {

bool open_in_default_browser(const std::string& url) {
  std::wstring wide_url = to_wide(url);
  HINSTANCE result =
      ShellExecuteW(nullptr, L"open", wide_url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  // ShellExecuteW reports success with a value above 32.
  return reinterpret_cast<INT_PTR>(result) > 32;
}

// The path converts itself to UTF-16, so to_wide is not needed.
bool open_folder(const std::filesystem::path& folder) {
  HINSTANCE result =
      ShellExecuteW(nullptr, L"open", folder.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  return reinterpret_cast<INT_PTR>(result) > 32;
}

}  // namespace corvanel
