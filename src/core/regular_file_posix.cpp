#include "core/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include "core/errors.h"

namespace corvanel {
namespace {

std::int64_t nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

FileStamp stamp_of(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_size), nanoseconds(status.st_mtim),
          nanoseconds(status.st_ctim), static_cast<std::uint64_t>(status.st_dev),
          static_cast<std::uint64_t>(status.st_ino)};
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { ::close(fd_); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct stat status_of(int fd, const std::string& name) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) throw IoError::from_errno(errno, name);
  return status;
}

[[noreturn]] void fail_changed(const std::string& name) {
  throw IoError(EAGAIN, "文件在读取时被改动: '" + name + "'");
}

// Reads [begin, end) of the file into `bytes`; 0, EAGAIN when the file ended
// early, else the error.
int read_range(int fd, char* bytes, std::uint64_t begin, std::uint64_t end) {
  while (begin < end) {
    ssize_t got = ::pread(fd, bytes + begin, static_cast<std::size_t>(end - begin),
                          static_cast<off_t>(begin));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return EAGAIN;
    begin += static_cast<std::uint64_t>(got);
  }
  return 0;
}

// A large file is read in pieces on several threads: copying it from the
// system's cache into fresh memory is most of the time a read takes.
int read_all(int fd, char* bytes, std::uint64_t size) {
  constexpr std::uint64_t kPieceBytes = 64u << 20;
  unsigned threads = static_cast<unsigned>(std::clamp<std::uint64_t>(
      size / kPieceBytes, 1, std::clamp(std::thread::hardware_concurrency(), 1u, 8u)));
  if (threads == 1) return read_range(fd, bytes, 0, size);
  std::vector<int> errors(threads, 0);
  std::vector<std::thread> readers;
  std::uint64_t piece = (size + threads - 1) / threads;
  for (unsigned k = 0; k < threads; ++k) {
    readers.emplace_back([&, k] {
      errors[k] = read_range(fd, bytes, std::min(size, k * piece), std::min(size, (k + 1) * piece));
    });
  }
  for (std::thread& reader : readers) reader.join();
  for (int error : errors) {
    if (error != 0) return error;
  }
  return 0;
}

}  // namespace

std::optional<FileStamp> regular_file_stamp(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return stamp_of(status);
}

LoadedFile read_regular_file(const std::filesystem::path& path, std::uint64_t limit) {
  const std::string name = path.string();
  // O_NONBLOCK: opening a FIFO without a writer returns at once.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw IoError::from_errno(errno, name);
  Descriptor file(fd);
  struct stat before = status_of(fd, name);
  if (S_ISDIR(before.st_mode)) throw IoError::from_errno(EISDIR, name);
  if (!S_ISREG(before.st_mode)) throw IoError(EINVAL, "不是普通文件: '" + name + "'");
  std::uint64_t size = static_cast<std::uint64_t>(before.st_size);
  if (size > limit) throw IoError::from_errno(EFBIG, name);
  auto bytes = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(size));
  if (int error = read_all(fd, bytes.get(), size)) {
    if (error == EAGAIN) fail_changed(name);  // cut short meanwhile
    throw IoError::from_errno(error, name);
  }
  char extra;
  if (::pread(fd, &extra, 1, static_cast<off_t>(size)) != 0) fail_changed(name);  // grown
  FileStamp stamp = stamp_of(before);
  if (!(stamp_of(status_of(fd, name)) == stamp)) fail_changed(name);
  return LoadedFile(std::move(bytes), static_cast<std::size_t>(size), stamp);
}

}  // namespace corvanel
