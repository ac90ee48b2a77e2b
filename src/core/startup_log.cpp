/*
 * Appends timestamped entries to a log file in the data folder. The entry is built completely in
 * memory before the file is opened, so one write call can carry it. The file is opened and closed
 * again on each call, so no handle or other state is shared between callers.
 */
#include "core/startup_log.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <string>

#include "core/local_time.h"

namespace corvanel {
namespace {

std::string with_line_endings(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += kLogLineEnding;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void append_startup_log(const std::filesystem::path& data_dir, std::string_view text) {
  // The stamp and the two outer line breaks go through the conversion as well, so the entry has
  // one kind of line ending.
  std::string entry = with_line_endings("\n[" + log_timestamp() + "] " + std::string(text) + "\n");
  std::filesystem::path path = data_dir / kStartupLogName;
#ifdef _WIN32
  // Append-only access makes each write one atomic append at the end.
  HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // Opening creates a missing file but not a missing folder; without data_dir the entry is
  // dropped.
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(file, entry.data(), static_cast<DWORD>(entry.size()), &written, nullptr);
  ::CloseHandle(file);
#else
  // O_APPEND makes each entry one atomic append, whichever thread writes it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t written = ::write(fd, entry.data(), entry.size());
  (void)written;
  ::close(fd);
#endif
}

}  // namespace corvanel
