#include "platform/user_folders.h"

#include <windows.h>

#include <shlobj.h>

#include <system_error>

#include "core/files.h"

namespace corvanel {
namespace {
namespace fs = std::filesystem;

fs::path known_folder(REFKNOWNFOLDERID id) {
  PWSTR found = nullptr;
  fs::path folder;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, 0, nullptr, &found))) folder = found;
  ::CoTaskMemFree(found);
  return folder;
}

}  // namespace

fs::path picture_folder() {
  for (const KNOWNFOLDERID* id : {&FOLDERID_Pictures, &FOLDERID_Downloads}) {
    fs::path folder = known_folder(*id);
    std::error_code error;
    if (!folder.empty() && fs::is_directory(folder, error)) return folder;
  }
  return home_folder();
}

}  // namespace corvanel
