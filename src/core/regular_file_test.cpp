#include "core/regular_file.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "core/errors.h"
#include "core/files.h"
#include "testing/temporary_folder.h"

namespace corvanel {
namespace {

namespace fs = std::filesystem;

TEST(RegularFile, ReadsTheWholeFileWithItsStamp) {
  testing::TempFolder folder;
  std::string content;
  for (int i = 0; content.size() < 3 * 4096 + 100; ++i) content += std::to_string(i) + ",";
  replace_file_atomically(folder.path() / "data.txt", content);
  replace_file_atomically(folder.path() / "empty.txt", "");

  LoadedFile file = read_regular_file(folder.path() / "data.txt");
  EXPECT_EQ(file.text(), content);
  EXPECT_EQ(file.stamp(), regular_file_stamp(folder.path() / "data.txt"));
  EXPECT_EQ(file.stamp().size, content.size());
  EXPECT_EQ(read_regular_file(folder.path() / "empty.txt").text(), "");
  EXPECT_FALSE(regular_file_stamp(folder.path() / "missing.txt"));
  EXPECT_FALSE(regular_file_stamp(folder.path()));
}

// Content written again with its size and modification time kept still
// tells: the status-change time or the file's identity moved on.
TEST(RegularFile, StampTellsAFileWrittenAgainWithItsTimeKept) {
  testing::TempFolder folder;
  fs::path path = folder.path() / "data.txt";
  replace_file_atomically(path, "abcdef");
  // Set on both files alike: a system may keep a set time more coarsely.
  auto time = fs::last_write_time(path);
  fs::last_write_time(path, time);
  FileStamp first = *regular_file_stamp(path);
  replace_file_atomically(path, "abcdeg");
  fs::last_write_time(path, time);
  FileStamp second = *regular_file_stamp(path);
  EXPECT_EQ(second.size, first.size);
  EXPECT_EQ(second.modified, first.modified);
  EXPECT_NE(second, first);
}

int read_error(const fs::path& path, std::uint64_t limit = UINT64_MAX) {
  try {
    read_regular_file(path, limit);
    return 0;
  } catch (const IoError& error) {
    return error.code();
  }
}

TEST(RegularFile, RefusesWhatIsNoRegularFileOrTooLarge) {
  testing::TempFolder folder;
  replace_file_atomically(folder.path() / "data.txt", "0123456789");
  EXPECT_EQ(read_error(folder.path() / "missing.txt"), ENOENT);
  EXPECT_EQ(read_error(folder.path()), EISDIR);
  EXPECT_EQ(read_error(folder.path() / "data.txt", 9), EFBIG);
  EXPECT_EQ(read_error(folder.path() / "data.txt", 10), 0);
#ifndef _WIN32
  // A FIFO without a writer would block an ordinary open for good.
  fs::path fifo = folder.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(read_error(fifo), EINVAL);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_FALSE(regular_file_stamp(fifo));
#endif
}

}  // namespace
}  // namespace corvanel
