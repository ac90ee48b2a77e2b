/*
 * Does the socket operations through Winsock and gives fixed answers for what is not offered here:
 * sending from a file, a stop event, held connections and a descriptor limit. ListenWaiter::wait()
 * therefore returns at once, and a thread does its waiting inside accept_connection().
 */
#include "server/socket_io.h"

namespace corvanel {

bool last_error_blocks() {
  return ::WSAGetLastError() == WSAEWOULDBLOCK;
}

Transfer send_gathered(NativeSocket fd, std::string_view first, std::string_view second) {
  // WSABUF takes the length before the pointer, the reverse of iovec.
  WSABUF buffers[2] = {{static_cast<ULONG>(first.size()), const_cast<char*>(first.data())},
                       {static_cast<ULONG>(second.size()), const_cast<char*>(second.data())}};
  DWORD sent = 0;
  if (::WSASend(fd, buffers, 2, &sent, 0, nullptr, nullptr) == 0) return {sent};
  if (last_error_blocks()) return {0, true};
  return {0, false, true};
}

Transfer send_head_of_more(NativeSocket fd, std::string_view head) {
  // With an empty second part this is a plain write; the head is not held back for the body.
  return send_gathered(fd, head, {});
}

Transfer send_from_file(NativeSocket, int, std::size_t, std::size_t) {
  return {0, false, true};
}

std::size_t pending_input(NativeSocket fd) {
  u_long count = 0;
  if (::ioctlsocket(fd, FIONREAD, &count) != 0) return 0;
  return static_cast<std::size_t>(count);
}

void shut_down_sending(NativeSocket fd) {
  ::shutdown(fd, SD_SEND);
}

void shut_down_both(NativeSocket fd) {
  ::shutdown(fd, SD_BOTH);
}

void close_native(NativeSocket fd) {
  ::closesocket(fd);
}

bool poll_readable(NativeSocket fd, int milliseconds) {
  WSAPOLLFD entry{fd, POLLRDNORM, 0};
  // A hang-up or error also counts as ready, so that the following read finds out that the
  // connection is over.
  return ::WSAPoll(&entry, 1, milliseconds) > 0;
}

std::optional<std::size_t> descriptor_limit() {
  return std::nullopt;
}

// Accept itself waits; stopping wakes it with connections of its own.
int prepare_listener(NativeSocket) {
  return -1;
}

bool signal_stop_event(int) {
  return false;
}

void close_stop_event(int) {}

int accept_connection(NativeSocket listener, NativeSocket& socket) {
  socket = ::accept(listener, nullptr, nullptr);
  if (socket == INVALID_SOCKET) return ::WSAGetLastError();
  // Reads and sends report a would-block only on a non-blocking socket, so the accepted one is
  // switched over before it is handed out.
  u_long on = 1;
  ::ioctlsocket(socket, FIONBIO, &on);
  return 0;
}

ListenWaiter::ListenWaiter(NativeSocket listener, int) : listener_(listener) {}

ListenWaiter::~ListenWaiter() = default;

bool ListenWaiter::hold(NativeSocket) {
  return false;
}

bool ListenWaiter::wait(std::vector<NativeSocket>&) {
  return true;
}

}  // namespace corvanel
