/*
 * Picks where a saved picture goes. The pictures folder is tried first, then downloads; each is
 * looked up in user-dirs.dirs and, when that yields no valid value, in the environment. The first
 * that exists and is not the home folder wins, else home itself is returned. Nothing is cached
 * here, so the file is read again for each name.
 */
#include "platform/user_folders.h"

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include "core/files.h"
#include "core/text.h"

namespace corvanel {
namespace {
namespace fs = std::filesystem;

fs::path config_folder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && *config == '/') return config;
  return home_folder() / ".config";
}

// A value of user-dirs.dirs: "$HOME/..." or an absolute path, in double
// quotes; nothing for any other.
std::optional<fs::path> folder_value(std::string value) {
  value = trim(value);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  if (value == "$HOME") return home_folder();
  // Drops the slash along with $HOME: an absolute right-hand path would replace the home folder
  // instead of extending it.
  if (value.rfind("$HOME/", 0) == 0) return home_folder() / utf8_path(value.substr(6));
  if (!value.empty() && value.front() == '/') return utf8_path(value);
  return std::nullopt;
}

// The user folder `name` (XDG_PICTURES_DIR), from the file, else from the
// environment.
std::optional<fs::path> user_folder(const std::string& name) {
  std::istringstream lines(read_file(config_folder() / "user-dirs.dirs").value_or(""));
  std::optional<fs::path> found;
  for (std::string line; std::getline(lines, line);) {
    line = trim(line);
    // The last matching line wins even when its value is invalid: it then clears an earlier one,
    // and the environment is asked.
    if (line.rfind(name + "=", 0) == 0) found = folder_value(line.substr(name.size() + 1));
  }
  if (found) return found;
  const char* value = std::getenv(name.c_str());
  if (value && *value) return folder_value(value);
  return std::nullopt;
}

bool usable(const std::optional<fs::path>& folder) {
  std::error_code error;
  // Compares the folders themselves, not their spelling, so "$HOME/" counts as home despite its
  // trailing slash.
  return folder && fs::is_directory(*folder, error) &&
         !fs::equivalent(*folder, home_folder(), error);
}

}  // namespace

fs::path picture_folder() {
  for (const char* name : {"XDG_PICTURES_DIR", "XDG_DOWNLOAD_DIR"}) {
    std::optional<fs::path> folder = user_folder(name);
    if (usable(folder)) return *folder;
  }
  return home_folder();
}

}  // namespace corvanel
