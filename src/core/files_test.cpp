#include "core/files.h"

#include <sys/stat.h>

#include <filesystem>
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
  void SetUp() override { dir_ = testing::new_temporary_folder(); }
  void TearDown() override { fs::remove_all(dir_); }
  size_t entries() const {
    return std::distance(fs::directory_iterator(dir_), fs::directory_iterator());
  }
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
  EXPECT_EQ(entries(), 2u);
}

TEST_F(TempDir, StartupLogAppendsWholeEntries) {
  append_startup_log(dir_, "一\n二");
  append_startup_log(dir_, "三");
  std::string log = *read_file(dir_ / kStartupLogName);
  const std::string nl(kLogLineEnding);  // CR LF on Windows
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
