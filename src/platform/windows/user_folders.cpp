/*
 * Chooses a folder for pictures from the Windows known folders.
 */
#include "platform/user_folders.h"

#include <system_error>

#include "core/files.h"
#include "core/known_folder.h"

namespace corvanel {
namespace fs = std::filesystem;

fs::path picture_folder() {
  for (const KNOWNFOLDERID* id : {&FOLDERID_Pictures, &FOLDERID_Downloads}) {
    fs::path folder = known_folder(*id);
    std::error_code error;
    // With an error_code, is_directory returns false instead of throwing, so the loop moves on.
    if (!folder.empty() && fs::is_directory(folder, error)) return folder;
  }
  return home_folder();
}

}  // namespace corvanel
