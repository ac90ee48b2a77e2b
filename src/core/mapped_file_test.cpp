/*
 * Checks that mapped text survives release(), that an empty file maps to empty text, and that a
 * missing file throws IoError.
 */
#include "core/mapped_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "core/errors.h"
#include "core/files.h"
#include "testing/temporary_folder.h"

namespace corvanel {
namespace {

TEST(MappedFile, TextReadsBackAfterItsPagesAreGivenBack) {
  testing::TempFolder folder;
  std::string content;
  // Just over three 4096-byte pages, so release() has whole pages to drop and a partial one to
  // keep.
  for (int i = 0; content.size() < 3 * 4096 + 100; ++i) content += std::to_string(i) + ",";
  replace_file_atomically(folder.path() / "data.txt", content);
  replace_file_atomically(folder.path() / "empty.txt", "");

  MappedFile file(folder.path() / "data.txt");
  EXPECT_EQ(file.text(), content);
  file.release(0, file.text().size());
  EXPECT_EQ(file.text(), content);
  EXPECT_EQ(MappedFile(folder.path() / "empty.txt").text(), "");
}

TEST(MappedFile, AMissingFileIsAnOperatingSystemError) {
  testing::TempFolder folder;
  try {
    MappedFile file(folder.path() / "missing.txt");
    // Reached only if the constructor did not throw.
    ADD_FAILURE() << "a missing file was mapped";
  } catch (const IoError& error) {
    EXPECT_EQ(error.code(), ENOENT) << error.what();
  }
}

}  // namespace
}  // namespace corvanel
