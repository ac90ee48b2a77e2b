// Reads a ZIP archive back, for tests of the archives the program writes:
// the central directory, each entry inflated and its CRC-32 and size checked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace corvanel::testing {

struct ZipRecord {
  std::string name;
  std::string content;
  std::uint16_t method = 0;  // 8: Deflate
};

// Throws std::runtime_error for anything that is not a sound archive.
std::vector<ZipRecord> read_zip_records(const std::filesystem::path& path);

}  // namespace corvanel::testing
