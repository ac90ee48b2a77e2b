/*
 * Holds the read and the deadline wait that are the same on each platform, built on
 * last_error_blocks() and poll_readable().
 */
#include "server/socket_io.h"

namespace corvanel {

Transfer receive(NativeSocket fd, char* data, std::size_t size) {
  auto n = ::recv(fd, data, static_cast<int>(size), 0);
  if (n > 0) return {static_cast<std::size_t>(n)};
  if (n < 0 && last_error_blocks()) return {0, true};
  // recv gives 0 at the peer's end of input, which lands here together with real errors.
  return {0, false, true};
}

bool wait_readable(NativeSocket fd, std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Less than a millisecond left truncates to 0 and counts as a time-out; a negative wait must not
  // reach poll, which would take it as endless.
  if (left.count() <= 0) return false;
  return poll_readable(fd, static_cast<int>(left.count()));
}

}  // namespace corvanel
