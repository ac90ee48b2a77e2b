/*
 * Reads whole files and replaces them so that a reader of the target finds the old content or the
 * new, not a part of either. A replacement keeps a fixed order: write a new file beside the
 * target, fsync it, close it, rename it, then fsync the folder; renaming before the data is
 * flushed could leave an empty or partial target after a power cut. The home folder helpers stand
 * apart and use only the environment and the password database.
 */
#include "core/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/errors.h"
#include "core/random.h"

namespace corvanel {
namespace fs = std::filesystem;

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // A regular file in one read of the size it has now (read on to its end,
  // should it grow meanwhile); anything else as it comes.
  std::error_code error;
  std::uintmax_t size = fs::is_regular_file(path, error) ? fs::file_size(path, error) : 0;
  // file_size() returns the largest uintmax_t on failure, so an error must become 0 here before it
  // serves as a length.
  std::string content(error ? 0 : static_cast<size_t>(size), '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  if (static_cast<size_t>(in.gcount()) != content.size() || in.bad()) return std::nullopt;
  if (in.peek() != std::char_traits<char>::eof()) {
    std::ostringstream rest;
    rest << in.rdbuf();
    content += std::move(rest).str();
  }
  if (in.bad()) return std::nullopt;
  return content;
}

namespace {

// Writes all of `content` to `fd` and flushes it to stable storage.
int write_and_sync(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // write() may take fewer bytes than offered; the rest goes round again.
    content.remove_prefix(static_cast<size_t>(n));
  }
  return ::fsync(fd) == 0 ? 0 : errno;
}

}  // namespace

void replace_file_atomically(const fs::path& target, std::string_view content,
                             std::string_view temp_prefix, std::string_view temp_suffix) {
  fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = folder / (std::string(temp_prefix) + random_hex(8) + std::string(temp_suffix));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // A name already taken is retried with fresh random digits, ten tries in all (attempts 0 to
    // 9); other errors end the call at once.
    if (fd < 0 && (errno != EEXIST || attempt > 8)) throw IoError::from_errno(errno, temp.string());
  }
  int error = write_and_sync(fd, content);
  // The descriptor is closed even after a failed write, and the first error is the one reported.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && std::rename(temp.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    throw IoError::from_errno(error, target.string());
  }
  // Make the rename itself durable.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

fs::path home_folder() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset.
  if (home && *home) return home;
  if (const passwd* entry = ::getpwuid(::getuid())) return entry->pw_dir;
  return ".";
}

fs::path expand_user(const std::string& path) {
  if (path == "~") return home_folder();
  // Both characters go, since joining "/x" to the home folder would yield "/x" alone; "~name/x"
  // stays as it is.
  if (path.rfind("~/", 0) == 0) return home_folder() / path.substr(2);
  return path;
}

}  // namespace corvanel
