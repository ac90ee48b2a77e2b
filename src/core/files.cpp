#include "core/files.h"

#ifdef _WIN32
#include <windows.h>

#include "core/known_folder.h"
#else
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "core/errors.h"
#include "core/random.h"

namespace corvanel {
namespace fs = std::filesystem;

#ifdef _WIN32
// Opened with every sharing right, so that a writer may rename a new file
// over it while it is read: the reader keeps the old one.
std::optional<std::string> read_file(const fs::path& path) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string content;
  char buffer[65536];
  DWORD n = 0;
  bool ok = true;
  while ((ok = ::ReadFile(file, buffer, sizeof buffer, &n, nullptr)) && n > 0) {
    content.append(buffer, n);
  }
  ::CloseHandle(file);
  if (!ok) return std::nullopt;
  return content;
}
#else
std::optional<std::string> read_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::uintmax_t size = fs::file_size(path, ec);
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content(ec ? 0 : static_cast<size_t>(size), '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  content.resize(static_cast<size_t>(in.gcount()));
  // A file that tells no size (those of /proc) or has grown is read on to
  // its end.
  char buffer[65536];
  while (in && (in.read(buffer, sizeof buffer) || in.gcount() > 0)) {
    content.append(buffer, static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return std::nullopt;
  return content;
}
#endif

fs::path utf8_path(std::string_view text) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string utf8_text(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

#ifdef _WIN32

namespace {

// Writes all of `content` to `file` and flushes it to stable storage; the
// Win32 error code, or 0.
DWORD write_and_flush(HANDLE file, std::string_view content) {
  while (!content.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, content.data(), chunk, &written, nullptr)) return ::GetLastError();
    content.remove_prefix(written);
  }
  return ::FlushFileBuffers(file) ? 0 : ::GetLastError();
}

// Writes `content` to the open temporary `file`, closes it and renames it
// to `target`, over a file there only when `replace` says so; on failure the
// temporary goes and the target stays. False when the target was there and
// stays.
bool publish_temp_file(HANDLE file, const fs::path& temp, const fs::path& target,
                       std::string_view content, bool replace) {
  DWORD error = write_and_flush(file, content);
  if (!::CloseHandle(file) && error == 0) error = ::GetLastError();
  // MOVEFILE_WRITE_THROUGH returns once the rename itself is on disk.
  DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (error == 0 && !::MoveFileExW(temp.c_str(), target.c_str(), flags)) {
    error = ::GetLastError();
  }
  if (!replace && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)) {
    ::DeleteFileW(temp.c_str());
    return false;
  }
  if (error != 0) {
    ::DeleteFileW(temp.c_str());
    // Windows refuses a rename onto a folder as access denied.
    std::error_code ignored;
    if (error == ERROR_ACCESS_DENIED && fs::is_directory(target, ignored)) {
      throw IoError::from_errno(EISDIR, target.string());
    }
    throw IoError::from_windows_error(error, target.string());
  }
  return true;
}

bool write_atomically(const fs::path& target, std::string_view content,
                      std::string_view temp_prefix, std::string_view temp_suffix, bool replace) {
  fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  fs::path temp;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; file == INVALID_HANDLE_VALUE; ++attempt) {
    temp = folder / utf8_path(std::string(temp_prefix) + random_hex(8) + std::string(temp_suffix));
    file = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
    if (file != INVALID_HANDLE_VALUE) break;
    DWORD error = ::GetLastError();
    if (error != ERROR_FILE_EXISTS || attempt > 8) {
      throw IoError::from_windows_error(error, temp.string());
    }
  }
  return publish_temp_file(file, temp, target, content, replace);
}

}  // namespace

fs::path home_folder() {
  if (const wchar_t* profile = ::_wgetenv(L"USERPROFILE"); profile && *profile) return profile;
  fs::path folder = known_folder(FOLDERID_Profile);
  return folder.empty() ? fs::path(".") : folder;
}

fs::path local_app_data_folder() {
  fs::path folder = known_folder(FOLDERID_LocalAppData);
  return folder.empty() ? home_folder() / "AppData" / "Local" : folder;
}

#else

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

namespace {

// Moves `temp` to `target` unless something is there; the errno, or 0. A
// file system that cannot rename so gets a hard link and the temporary's
// removal instead.
int move_if_free(const fs::path& temp, const fs::path& target) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(temp.c_str(), target.c_str()) != 0) return errno;
  ::unlink(temp.c_str());
  return 0;
}

// Fills the open temporary file `fd`, renames it to `target` (over a file
// there only when `replace` says so) and makes the rename durable; the
// temporary file is gone whatever happens. False when the target was there
// and stays.
bool publish_temp_file(int fd, const fs::path& temp, const fs::path& target,
                       std::string_view content, bool replace) {
  int error = write_and_sync(fd, content);
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0) {
    if (replace) {
      error = std::rename(temp.c_str(), target.c_str()) == 0 ? 0 : errno;
    } else {
      error = move_if_free(temp, target);
    }
  }
  if (!replace && error == EEXIST) {
    ::unlink(temp.c_str());
    return false;
  }
  if (error != 0) {
    ::unlink(temp.c_str());
    throw IoError::from_errno(error, target.string());
  }
  fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

bool write_atomically(const fs::path& target, std::string_view content,
                      std::string_view temp_prefix, std::string_view temp_suffix, bool replace) {
  fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = folder / (std::string(temp_prefix) + random_hex(8) + std::string(temp_suffix));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && (errno != EEXIST || attempt > 8)) throw IoError::from_errno(errno, temp.string());
  }
  return publish_temp_file(fd, temp, target, content, replace);
}

}  // namespace

fs::path home_folder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  if (const passwd* entry = ::getpwuid(::getuid())) return entry->pw_dir;
  return ".";
}

#endif

void replace_file_atomically(const fs::path& target, std::string_view content,
                             std::string_view temp_prefix, std::string_view temp_suffix) {
  write_atomically(target, content, temp_prefix, temp_suffix, true);
}

bool create_file_atomically(const fs::path& target, std::string_view content,
                            std::string_view temp_prefix, std::string_view temp_suffix) {
  return write_atomically(target, content, temp_prefix, temp_suffix, false);
}

fs::path expand_user(const std::string& path) {
  if (path == "~") return home_folder();
  if (path.rfind("~/", 0) == 0) return home_folder() / utf8_path(path.substr(2));
  return utf8_path(path);
}

}  // namespace corvanel
