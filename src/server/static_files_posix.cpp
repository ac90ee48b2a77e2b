#include "server/static_files.h"

#include <sys/stat.h>
#ifdef __linux__
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#endif

namespace corvanel {
namespace {

#ifdef __linux__
// An unnamed file in the folder for temporary files. Where that folder is
// on a disk's file system, the page cache holds the bytes in large pages; a
// send then takes a few of them, where an in-memory file's pages are looked
// up and counted one by one, on every send from every thread.
int temporary_file() {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  if (ec) return -1;
  return ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

// `fd` with `bytes` written to it; -1, and `fd` closed, when it is not open
// or writing fails.
int filled(int fd, const std::string& bytes) {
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
}
#endif

// An unnamed file with `bytes`: a temporary one, else one in memory; -1 when
// the system has neither or writing fails.
int unnamed_file_of(const std::string& bytes) {
#ifdef __linux__
  int fd = filled(temporary_file(), bytes);
  return fd >= 0 ? fd : filled(::memfd_create("corvanel-static", MFD_CLOEXEC), bytes);
#else
  (void)bytes;
  return -1;
#endif
}

}  // namespace

FileContent::FileContent(std::string bytes)
    : bytes_(std::move(bytes)), unnamed_file_(unnamed_file_of(bytes_)) {}

FileContent::~FileContent() {
#ifdef __linux__
  if (unnamed_file_ >= 0) ::close(unnamed_file_);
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
