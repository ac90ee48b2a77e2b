/*
 * Works out how many connections may be open and finds a preloaded file by its path, returning
 * null when it is not held.
 */
#include "server/kline_server_connections.h"

#include <algorithm>

#include "server/socket_io.h"

namespace corvanel {

std::size_t connection_cap() {
  std::optional<std::size_t> limit = descriptor_limit();
  if (!limit) return kMaxConnections;
  // A limit of 600 gives 300; 10 is raised to 8, and 4096 is held to 1024.
  return std::clamp<std::size_t>(*limit / 2, 8, kMaxConnections);
}

const StaticFile* ServerShared::static_file(const std::filesystem::path& path) const {
  for (const auto& file : files) {
    if (file->path() == path) return file.get();
  }
  return nullptr;
}

}  // namespace corvanel
