#include "platform/open_url.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/files.h"
#include "testing/temporary_folder.h"
#include "testing/virtual_display.h"

namespace corvanel {
namespace {

// Every test here loads the window module this build made.
[[maybe_unused]] const bool kBuiltModule = testing::use_built_window_module();

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A desktop whose default browser and file manager are a script that writes
// down the address it was given. GLib reads the XDG folders once per
// process, so the desktop is made once for all the tests.
class OpenUrlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new testing::TempFolder();
    const fs::path home = folder_->path();
    fs::path script = home / "browser.sh";
    write_text(script, "#!/bin/sh\nprintf '%s' \"$1\" > '" + (home / "opened").string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    write_text(home / "data/applications/corvanel-test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + script.string() +
                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    write_text(home / "data/applications/corvanel-test-files.desktop",
               "[Desktop Entry]\nType=Application\nName=Test files\nExec=" + script.string() +
                   " %u\nMimeType=inode/directory;\n");
    write_text(home / "config/mimeapps.list",
               "[Default Applications]\nx-scheme-handler/http=corvanel-test-browser.desktop\n"
               "x-scheme-handler/https=corvanel-test-browser.desktop\n"
               "inode/directory=corvanel-test-files.desktop\n");
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (home / "none").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (home / "none").c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  void SetUp() override {
    home_ = folder_->path();
    fs::remove(home_ / "opened");
  }

  // What the browser received, waiting for it up to 5 s.
  std::string opened() {
    for (int i = 0; i < 100 && !fs::exists(home_ / "opened"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The shell creates the file before printf fills it, so the file can exist while still empty.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // If the file never appeared, this gives an empty string and the comparison in the test fails.
    return read_text(home_ / "opened");
  }

  static testing::TempFolder* folder_;
  fs::path home_;
};
testing::TempFolder* OpenUrlTest::folder_ = nullptr;

TEST_F(OpenUrlTest, HandsTheAddressToTheDefaultBrowser) {
  // The `&` matters: an address passed unquoted through a shell would be cut off there.
  const std::string url = "https://example.com/download?from=corvanel&v=0.1.30";
  EXPECT_TRUE(open_in_default_browser(url));
  EXPECT_EQ(opened(), url);
}

// A folder goes to the desktop's handler of folders, its Chinese letters and
// blanks intact through the file: URL.
TEST_F(OpenUrlTest, ShowsAFolderInTheFileManager) {
  fs::path folder = home_ / utf8_path("数据 文件夹") / "diagnostics";
  fs::create_directories(folder);
  EXPECT_TRUE(open_folder(folder));
  // The handler of a local folder is given its path.
  EXPECT_EQ(opened(), folder.string());
}

// The defaults list names http and https only, and the data folders hold no other entry, so
// nothing handles this scheme.
TEST_F(OpenUrlTest, ReportsAnAddressNoProgramHandles) {
  EXPECT_FALSE(open_in_default_browser("corvanel-unknown-scheme://x"));
}

}  // namespace
}  // namespace corvanel
