#include "server/static_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/full_disk.h"
#include "testing/scoped_environment.h"
#include "testing/temporary_folder.h"

namespace corvanel {
namespace {

// The whole of an open file, read from its start.
std::string contents_of(int fd) {
  struct stat status;
  if (::fstat(fd, &status) != 0) return "";
  std::string out(static_cast<size_t>(status.st_size), '\0');
  ssize_t got = ::pread(fd, out.data(), out.size(), 0);
  out.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return out;
}

// The device of `path`; 0 when it does not exist.
dev_t device_of(const std::filesystem::path& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 ? status.st_dev : 0;
}

// The bytes are sent from a file of the program's own: a temporary one, or
// one in memory where the folder for temporary files is missing or full.
// None has a name, so none is left behind.
TEST(FileContent, TheUnnamedFileHoldsTheBytesWhereverTemporaryFilesGo) {
  testing::TempFolder scratch;
  std::filesystem::create_directory(scratch.path() / "empty");
  testing::TinyFileSystem full(scratch.path() / "full", 16 * 1024);
  if (full.mounted()) full.fill();
  std::string bytes;
  for (int i = 0; bytes.size() < 200 * 1024; ++i) bytes += "第" + std::to_string(i) + "行\n";

  struct Case {
    const char* name;
    std::filesystem::path folder;
    bool in_folder;  // the file is on the folder's file system
  };
  const Case cases[] = {
      {"an empty temporary folder", scratch.path() / "empty", true},
      {"a missing temporary folder", scratch.path() / "missing", false},
      {"a full temporary folder", scratch.path() / "full", false},
  };
  for (const Case& c : cases) {
    if (c.folder == scratch.path() / "full" && !full.mounted()) {
      std::printf("no right to mount a tmpfs: the full folder is not tried\n");
      continue;
    }
    testing::ScopedEnvironment environment{{"TMPDIR", c.folder.string()}};
    FileContent content(bytes);
    int fd = content.unnamed_file();
    ASSERT_GE(fd, 0) << c.name;
    EXPECT_EQ(contents_of(fd), bytes) << c.name;
    struct stat status;
    ASSERT_EQ(::fstat(fd, &status), 0) << c.name;
    EXPECT_EQ(status.st_nlink, 0u) << c.name;
    EXPECT_EQ(status.st_dev == device_of(c.folder), c.in_folder) << c.name;
  }
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path() / "empty"));
}

}  // namespace
}  // namespace corvanel
