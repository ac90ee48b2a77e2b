/*
 * Exercises the whole-file reader and the atomic writers on a real folder, and reads the startup
 * log back to check its entry format. Each fixture test gets a fresh folder, writes into it, and
 * looks at the result through read_file. Counting the folder's entries afterwards exposes a
 * temporary file left behind. The link tests are built only off Windows, and the /proc test only
 * on Linux.
 */
#include "core/files.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/startup_log.h"
#include "testing/temporary_folder.h"

namespace corvanel {
namespace {
namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = folder_.path(); }
  // Counts direct children only, subfolders included; what lies inside a subfolder is not seen.
  size_t entries() const {
    return std::distance(fs::directory_iterator(dir_), fs::directory_iterator());
  }
  testing::TempFolder folder_;
  fs::path dir_;
};

TEST_F(TempDir, ReplaceLeavesOnlyTheTarget) {
  fs::path target = dir_ / "a.json";
  replace_file_atomically(target, "one");
  replace_file_atomically(target, "two");
  EXPECT_EQ(read_file(target), "two");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(TempDir, FailedReplaceKeepsTargetAndLeavesNoTemporary) {
  fs::path target = dir_ / "a.json";
  replace_file_atomically(target, "old");
  fs::create_directory(dir_ / "blocked");
  // A folder cannot be replaced by a file: the rename fails.
  EXPECT_THROW(replace_file_atomically(dir_ / "blocked", "new"), IoError);
  EXPECT_EQ(read_file(target), "old");
  // "a.json" and the folder "blocked"; a third entry would be the temporary file of the call that
  // threw.
  EXPECT_EQ(entries(), 2u);
}

TEST_F(TempDir, CreateWritesANewFileAndNeverReplacesOne) {
  fs::path target = dir_ / "图.png";
  EXPECT_TRUE(create_file_atomically(target, "first"));
  EXPECT_EQ(read_file(target), "first");
  EXPECT_FALSE(create_file_atomically(target, "second"));
  EXPECT_EQ(read_file(target), "first");
  // Nor a folder of that name.
  fs::create_directory(dir_ / "folder");
  EXPECT_FALSE(create_file_atomically(dir_ / "folder", "third"));
  EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
  EXPECT_EQ(entries(), 2u) << "no temporary file is left";
  // Without the parent folder the temporary file itself cannot be opened, which throws; false is
  // kept for a target that exists.
  EXPECT_THROW(create_file_atomically(dir_ / "missing" / "a.png", "x"), IoError);
}

#ifndef _WIN32
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST_F(TempDir, CreateLeavesWhatALinkPointsTo) {
  write_text(dir_ / "kept", "kept");
  fs::create_symlink(dir_ / "kept", dir_ / "link.png");
  EXPECT_FALSE(create_file_atomically(dir_ / "link.png", "new"));
  EXPECT_EQ(read_file(dir_ / "kept"), "kept");
  // A link to nothing still occupies its name. Following it would create "nowhere", which the last
  // check rules out.
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling.png");
  EXPECT_FALSE(create_file_atomically(dir_ / "dangling.png", "new"));
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}
#endif

#ifdef __linux__
// The system's own files tell a size of 0 and are read to their end all the same.
TEST(ReadFile, FilesThatTellNoSize) {
  std::optional<std::string> status = read_file("/proc/self/status");
  // Ends the test here when empty, before the dereference below.
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("Name:"), std::string::npos);
}
#endif

TEST_F(TempDir, StartupLogAppendsWholeEntries) {
  append_startup_log(dir_, "一\n二");
  append_startup_log(dir_, "三");
  std::string log = *read_file(dir_ / kStartupLogName);
  const std::string nl(kLogLineEnding);  // CR LF on Windows
  // Needs a line ending before each timestamp, so a count of 2 shows that the first entry starts
  // with one too.
  std::regex entry(nl + R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )");
  EXPECT_EQ(
      std::distance(std::sregex_iterator(log.begin(), log.end(), entry), std::sregex_iterator()),
      2);
  EXPECT_NE(log.find("] 一" + nl + "二" + nl + nl + "["), std::string::npos);
  EXPECT_TRUE(log.ends_with("] 三" + nl));
  // A folder that cannot be written to loses the entry silently.
  append_startup_log(dir_ / "missing", "x");
}

}  // namespace
}  // namespace corvanel
