/*
 * Checks picture_folder against a table of configurations. Each case gets a fresh temporary home
 * with two real folders in it, writes its user-dirs.dirs if it has one, sets the process
 * environment to match and compares the returned path. The environment has to be in place before
 * the call, which reads it anew each time.
 */
#include "platform/user_folders.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/files.h"
#include "testing/temporary_folder.h"

namespace corvanel {
namespace {
namespace fs = std::filesystem;

// One home with 图片 and 下载 in it, and the configuration the case gives.
struct Case {
  const char* name;
  std::optional<std::string> user_dirs;  // the file's text; none: no file
  const char* pictures_variable;         // XDG_PICTURES_DIR of the environment
  const char* expected;                  // below the home folder; "" for the home itself
};

TEST(UserFolders, PictureFolderFollowsTheDesktopsUserFolders) {
  // "$HOME/Pictures" is never created, so it plays the missing folder. In the relative-path case
  // the "#" line does not start with the variable's name and 图片 has no leading slash, so both
  // lookups find nothing and home is expected.
  const Case cases[] = {
      {"the pictures folder", "XDG_PICTURES_DIR=\"$HOME/图片\"\n", nullptr, "图片"},
      {"an absolute one", "XDG_PICTURES_DIR=\"%HOME%/下载\"\n", nullptr, "下载"},
      {"downloads when there is no pictures folder",
       "XDG_PICTURES_DIR=\"$HOME/Pictures\"\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"\n", nullptr, "下载"},
      {"downloads when pictures is turned off",
       "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\nXDG_PICTURES_DIR=\"$HOME/\"\n", nullptr, "下载"},
      {"the last line of a name counts",
       "XDG_PICTURES_DIR=\"$HOME/下载\"\nXDG_PICTURES_DIR=\"$HOME/图片\"\n", nullptr, "图片"},
      {"comments and relative paths are not folders",
       "# XDG_PICTURES_DIR=\"$HOME/图片\"\nXDG_PICTURES_DIR=\"图片\"\n", nullptr, ""},
      {"the environment without a file", std::nullopt, "%HOME%/图片", "图片"},
      {"the file before the environment", "XDG_PICTURES_DIR=\"$HOME/下载\"\n", "%HOME%/图片",
       "下载"},
      {"the home folder without either", std::nullopt, nullptr, ""},
      {"the home folder when the file names missing folders",
       "XDG_PICTURES_DIR=\"$HOME/Pictures\"\nXDG_DOWNLOAD_DIR=\"/nonexistent\"\n", nullptr, ""},
  };
  for (const Case& c : cases) {
    testing::TempFolder home;
    fs::create_directory(home.path() / "图片");
    fs::create_directory(home.path() / "下载");
    fs::create_directory(home.path() / "config");
    // The temporary path is known only at run time, so the table writes %HOME% where it needs an
    // absolute path; $HOME is left for folder_value to expand.
    auto with_home = [&](std::string text) {
      for (size_t at = text.find("%HOME%"); at != std::string::npos; at = text.find("%HOME%")) {
        text.replace(at, 6, home.path().string());
      }
      return text;
    };
    if (c.user_dirs) {
      std::ofstream(home.path() / "config" / "user-dirs.dirs") << with_home(*c.user_dirs);
    }
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    // Unset otherwise, so that neither an earlier case nor the environment the tests were started
    // in decides the result.
    if (c.pictures_variable) {
      ::setenv("XDG_PICTURES_DIR", with_home(c.pictures_variable).c_str(), 1);
    } else {
      ::unsetenv("XDG_PICTURES_DIR");
    }
    ::unsetenv("XDG_DOWNLOAD_DIR");
    // Appending "" would add a trailing slash and make the paths compare unequal, so home is taken
    // as it is.
    fs::path expected = *c.expected ? home.path() / utf8_path(c.expected) : home.path();
    EXPECT_EQ(picture_folder(), expected) << c.name;
  }
}

}  // namespace
}  // namespace corvanel
