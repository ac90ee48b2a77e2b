// Temporary folders for tests, and small helpers to fill them.
#pragma once

#include <filesystem>
#include <string_view>

namespace corvanel::testing {

inline std::filesystem::path utf8_path(const char* name) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(name)));
}

// Writes `content` as the whole file at `path`.
void write_text_file(const std::filesystem::path& path, std::string_view content);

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
