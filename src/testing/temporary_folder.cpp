/*
 * Creates uniquely named folders under the system's temporary folder, removes them with their
 * owner, and reads and writes whole files for tests.
 */
#include "testing/temporary_folder.h"

#include <fstream>
#include <stdexcept>
#include <string>

#include "core/files.h"
#include "core/random.h"

namespace corvanel::testing {
namespace fs = std::filesystem;

std::string read_text_lines(const fs::path& path) {
  std::string text = read_file(path).value_or("");
  std::string lines;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before an LF is dropped: "a\r\nb" becomes "a\nb", while a lone CR stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lines += text[i];
  }
  return lines;
}

void write_text_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

fs::path new_temporary_folder() {
  fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path candidate = base / ("corvanel-test-" + random_hex(6));
    // create_directory returns false for a folder that already exists, so a name in use leads to
    // another try and is never shared.
    if (fs::create_directory(candidate)) return candidate;
  }
  throw std::runtime_error("no fresh temporary folder in " + base.string());
}

TempFolder::TempFolder() : path_(new_temporary_folder()) {}

TempFolder::~TempFolder() {
  // With an error code remove_all reports failure without throwing, which a destructor must not
  // do.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

}  // namespace corvanel::testing
