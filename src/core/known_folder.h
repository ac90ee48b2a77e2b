// The path of one of the shell's known folders. Windows only.
#pragma once

#include <shlobj.h>
#include <windows.h>

#include <filesystem>

namespace corvanel {

// Empty when the shell has no such folder for this user.
inline std::filesystem::path known_folder(REFKNOWNFOLDERID id) {
  PWSTR found = nullptr;
  std::filesystem::path folder;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, 0, nullptr, &found))) folder = found;
  ::CoTaskMemFree(found);
  return folder;
}

}  // namespace corvanel
