// Temporary folders for tests, and small helpers to fill them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvanel::testing {

// The whole text file, each CR LF (Windows' line ending, as in the startup
// log) read as LF; empty when it cannot be read.
std::string read_text_lines(const std::filesystem::path& path);

// Writes `content` as the whole file at `path`.
void write_text_file(const std::filesystem::path& path, std::string_view content);

// A fresh, empty folder under the system's temporary folder; the caller
// removes it.
std::filesystem::path new_temporary_folder();

// A fresh folder under the system's temporary folder, removed with everything
// in it.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace corvanel::testing
