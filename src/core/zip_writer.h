// ZIP archives compressed with Deflate, made whole in memory.
#pragma once

#include <string>
#include <vector>

#include "core/local_time.h"

namespace corvanel {

struct ZipEntry {
  std::string name;  // UTF-8, "/" between folders
  std::string content;
};

// The bytes of an archive holding `entries` in their order, each compressed
// with Deflate, its name marked as UTF-8 and its time `modified` (local time,
// to two seconds as the format keeps it). No entry may reach 4 GiB.
std::string zip_archive(const std::vector<ZipEntry>& entries,
                        SystemTime modified = std::chrono::system_clock::now());

}  // namespace corvanel
