/*
 * Checks that an address reaches the default browser unchanged, with a script in the browser's
 * place. The fixture builds a private desktop in a temporary folder: the script, a desktop entry
 * that starts it, and a defaults list that ties http and https to that entry. The XDG variables
 * must point there before an address is opened. The script runs as a separate process, so the test
 * waits for the file it writes.
 */
#include "platform/open_url.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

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

// A desktop whose default browser is a script that writes down the address
// it was given.
class OpenUrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = folder_.path();
    fs::path script = home_ / "browser.sh";
    write_text(script, "#!/bin/sh\nprintf '%s' \"$1\" > '" + (home_ / "opened").string() + "'\n");
    // The entry's Exec line starts the script directly, which needs the execute permission.
    fs::permissions(script, fs::perms::owner_all);
    write_text(home_ / "data/applications/corvanel-test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + script.string() +
                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    write_text(home_ / "config/mimeapps.list",
               "[Default Applications]\nx-scheme-handler/http=corvanel-test-browser.desktop\n"
               "x-scheme-handler/https=corvanel-test-browser.desktop\n");
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (home_ / "none").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (home_ / "none").c_str(), 1);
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

  testing::TempFolder folder_;

  fs::path home_;
};

TEST_F(OpenUrlTest, HandsTheAddressToTheDefaultBrowser) {
  // The `&` matters: an address passed unquoted through a shell would be cut off there.
  const std::string url = "https://example.com/download?from=corvanel&v=0.1.30";
  EXPECT_TRUE(open_in_default_browser(url));
  EXPECT_EQ(opened(), url);
}

// The defaults list names http and https only, and the data folders hold no other entry, so
// nothing handles this scheme.
TEST_F(OpenUrlTest, ReportsAnAddressNoProgramHandles) {
  EXPECT_FALSE(open_in_default_browser("corvanel-unknown-scheme://x"));
}

}  // namespace
}  // namespace corvanel
