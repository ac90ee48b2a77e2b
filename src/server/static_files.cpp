#include "server/static_files.h"

#include <sys/stat.h>

#include <optional>

#include "core/files.h"

namespace corvanel {

StaticFile::StaticFile(std::filesystem::path path) : path_(std::move(path)) {}

std::shared_ptr<const std::string> StaticFile::content() const {
  std::optional<Version> now = version_on_disk();
  if (!now) return nullptr;
  std::shared_ptr<const Loaded> loaded = loaded_.load(std::memory_order_acquire);
  if (loaded && loaded->version == *now) return loaded->bytes;
  std::optional<std::string> bytes = read_file(path_);
  if (!bytes) return nullptr;
  auto fresh = std::make_shared<const Loaded>(
      Loaded{*now, std::make_shared<const std::string>(std::move(*bytes))});
  loaded_.store(fresh, std::memory_order_release);
  return fresh->bytes;
}

// One stat call: the request path pays only this while the file is unchanged.
std::optional<StaticFile::Version> StaticFile::version_on_disk() const {
#ifdef _WIN32
  struct _stat64 status;
  if (::_wstat64(path_.c_str(), &status) != 0 || (status.st_mode & _S_IFREG) == 0) {
    return std::nullopt;
  }
  return Version{static_cast<std::uint64_t>(status.st_size),
                 static_cast<std::int64_t>(status.st_mtime) * 1'000'000'000, 0, 0};
#else
  struct stat status;
  if (::stat(path_.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return Version{
      static_cast<std::uint64_t>(status.st_size),
      static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec,
      static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
#endif
}

}  // namespace corvanel
