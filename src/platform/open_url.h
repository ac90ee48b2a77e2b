// Opening a page in the user's default web browser.
#pragma once

#include <filesystem>
#include <string>

namespace corvanel {

// Hands `url` to the desktop's default handler; false when that fails.
bool open_in_default_browser(const std::string& url);

// Shows `folder` in the file manager: on Windows through the shell (Explorer),
// on Linux through the desktop's handler of its file: URL. False when that
// fails or no desktop is there to ask.
bool open_folder(const std::filesystem::path& folder);

}  // namespace corvanel
