/*
 * Maps a file with mmap and closes the descriptor at once, since the mapping outlives it; the
 * destructor unmaps.
 */
#include "core/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/errors.h"

namespace corvanel {

MappedFile::MappedFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw IoError::from_errno(errno, path.string());
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    // Saved first, because close may overwrite errno.
    int error = errno;
    ::close(fd);
    throw IoError::from_errno(error, path.string());
  }
  size_ = static_cast<std::size_t>(status.st_size);
  // mmap refuses a length of zero, so an empty file leaves data_ null.
  if (size_ > 0) {
    void* data = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) {
      int error = errno;
      ::close(fd);
      throw IoError::from_errno(error, path.string());
    }
    data_ = static_cast<const char*>(data);
    ::madvise(data, size_, MADV_SEQUENTIAL);
  }
  ::close(fd);
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(const_cast<char*>(data_), size_);
}

void MappedFile::release(std::size_t begin, std::size_t end) const {
  constexpr std::size_t kPage = 4096;
  // Rounding inward spares bytes outside the range: release(100, 9000) drops only 4096 to 8192.
  begin = (begin + kPage - 1) / kPage * kPage;
  end = end / kPage * kPage;
  if (end > begin) ::madvise(const_cast<char*>(data_) + begin, end - begin, MADV_DONTNEED);
}

}  // namespace corvanel
