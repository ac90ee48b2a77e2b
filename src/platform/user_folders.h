// The user's own folders, where a file the user asked for is put.
#pragma once

#include <filesystem>

namespace corvanel {

// The folder for a picture the user saves: the first existing one of the
// user's pictures folder, the downloads folder and the home folder. On Linux
// the first two are the desktop's user folders (XDG_PICTURES_DIR and
// XDG_DOWNLOAD_DIR of user-dirs.dirs in $XDG_CONFIG_HOME or ~/.config, else
// of the environment); one set to the home folder itself is turned off. On
// Windows they are the shell's known folders Pictures and Downloads.
std::filesystem::path picture_folder();

}  // namespace corvanel
