#include "server/static_files.h"

#include <sys/stat.h>
#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace corvanel {
namespace {

// An in-memory file with `bytes`; -1 when the system has none or it fails.
int memory_file_of(const std::string& bytes) {
#ifdef __linux__
  int fd = ::memfd_create("corvanel-static", MFD_CLOEXEC);
  if (fd < 0) return -1;
  for (size_t written = 0; written < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    written += static_cast<size_t>(n);
  }
  return fd;
#else
  (void)bytes;
  return -1;
#endif
}

}  // namespace

FileContent::FileContent(std::string bytes)
    : bytes_(std::move(bytes)), memory_file_(memory_file_of(bytes_)) {}

FileContent::~FileContent() {
#ifdef __linux__
  if (memory_file_ >= 0) ::close(memory_file_);
#endif
}

// One stat call: the request path pays only this while the file is unchanged.
std::optional<StaticFile::Version> StaticFile::version_on_disk() const {
  struct stat status;
  if (::stat(path_.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return Version{
      static_cast<std::uint64_t>(status.st_size),
      static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec,
      static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

}  // namespace corvanel
