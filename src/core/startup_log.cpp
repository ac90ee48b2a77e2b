#include "core/startup_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "core/local_time.h"

namespace corvanel {
namespace {

#ifdef _WIN32
constexpr std::string_view kLineEnding = "\r\n";
#else
constexpr std::string_view kLineEnding = "\n";
#endif

std::string with_line_endings(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += kLineEnding;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void append_startup_log(const std::filesystem::path& data_dir, std::string_view text) {
  std::string entry = with_line_endings("\n[" + log_timestamp() + "] " + std::string(text) + "\n");
  std::filesystem::path path = data_dir / kStartupLogName;
  // O_APPEND makes each entry one atomic append, whichever thread writes it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t written = ::write(fd, entry.data(), entry.size());
  (void)written;
  ::close(fd);
}

}  // namespace corvanel
