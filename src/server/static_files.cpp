/*
 * Keeps a file's bytes in memory and reads them again only when the file on disk has changed.
 * StaticFile::content compares the version on disk with the one stored beside the loaded bytes,
 * then returns the shared FileContent or loads and publishes a new one. Threads share a single
 * atomic pointer, and a caller still holding replaced content keeps it, with its descriptor, alive
 * until it lets go.
 */
#include "server/static_files.h"

#ifdef _WIN32
#include <windows.h>
#endif
#include <sys/stat.h>
#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <optional>

#include "core/files.h"

namespace corvanel {

namespace {

// An in-memory file with `bytes`; -1 when the system has none or it fails.
int memory_file_of(const std::string& bytes) {
#ifdef __linux__
  int fd = ::memfd_create("corvanel-static", MFD_CLOEXEC);
  if (fd < 0) return -1;
  for (size_t written = 0; written < bytes.size();) {
    // A write may take fewer bytes than asked: if 4 of 10 go out, the next round writes 6 from
    // offset 4.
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

// The memory file is filled from bytes_, not from the moved-from parameter, so bytes_ must stay
// declared before memory_file_.
FileContent::FileContent(std::string bytes)
    : bytes_(std::move(bytes)), memory_file_(memory_file_of(bytes_)) {}

FileContent::~FileContent() {
#ifdef __linux__
  if (memory_file_ >= 0) ::close(memory_file_);
#endif
}

StaticFile::StaticFile(std::filesystem::path path) : path_(std::move(path)) {}

std::shared_ptr<const FileContent> StaticFile::content() const {
  // Taken before the read: a change in between leaves newer bytes under an older version, and the
  // next call reloads. The other order could keep old bytes under the new version.
  std::optional<Version> now = version_on_disk();
  if (!now) return nullptr;
  std::shared_ptr<const Loaded> loaded = loaded_.load(std::memory_order_acquire);
  if (loaded && loaded->version == *now) return loaded->content;
  std::optional<std::string> bytes = read_file(path_);
  if (!bytes) return nullptr;
  // Version and content sit behind one pointer, so no thread sees one without the other. Threads
  // that reload at once each return what they read.
  auto fresh = std::make_shared<const Loaded>(
      Loaded{*now, std::make_shared<const FileContent>(std::move(*bytes))});
  loaded_.store(fresh, std::memory_order_release);
  return fresh->content;
}

// One stat call: the request path pays only this while the file is unchanged.
std::optional<StaticFile::Version> StaticFile::version_on_disk() const {
#ifdef _WIN32
  // The volume and file index tell a file renamed into place from the old one.
  HANDLE file =
      ::CreateFileW(path_.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  bool ok = ::GetFileInformationByHandle(file, &info) &&
            (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  ::CloseHandle(file);
  if (!ok) return std::nullopt;
  // Widens before shifting: high 1 and low 0 give 4294967296.
  auto join = [](DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; };
  return Version{join(info.nFileSizeHigh, info.nFileSizeLow),
                 static_cast<std::int64_t>(join(info.ftLastWriteTime.dwHighDateTime,
                                                info.ftLastWriteTime.dwLowDateTime)) *
                     100,
                 info.dwVolumeSerialNumber, join(info.nFileIndexHigh, info.nFileIndexLow)};
#else
  struct stat status;
  if (::stat(path_.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  // Device and inode expose a replacement that has the same size and time.
  return Version{
      static_cast<std::uint64_t>(status.st_size),
      static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec,
      static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
#endif
}

}  // namespace corvanel
