/*
 * Serves a file from memory, comparing its version on disk with the loaded one at each call and
 * reading it again only when they differ.
 */
#include "server/static_files.h"

#include <optional>

#include "core/files.h"

namespace corvanel {

StaticFile::StaticFile(std::filesystem::path path) : path_(std::move(path)) {}

std::shared_ptr<const FileContent> StaticFile::content() const {
  std::optional<Version> now = version_on_disk();
  if (!now) return nullptr;
  std::shared_ptr<const Loaded> loaded = loaded_.load(std::memory_order_acquire);
  if (loaded && loaded->version == *now) return loaded->content;
  std::optional<std::string> bytes = read_file(path_);
  if (!bytes) return nullptr;
  // The version was taken before the read: if the file changes in between, the older version is
  // stored with the bytes and the next call reads again.
  auto fresh = std::make_shared<const Loaded>(
      Loaded{*now, std::make_shared<const FileContent>(std::move(*bytes))});
  // Callers still using the previous content keep it alive through their own pointers.
  loaded_.store(fresh, std::memory_order_release);
  return fresh->content;
}

}  // namespace corvanel
