/*
 * Carries out the socket operations with POSIX calls and uses Linux extras where they exist. A
 * send's result is sorted into bytes moved, a would-block or an ended connection. On Linux
 * prepare_listener() makes the listener non-blocking and creates the event that
 * signal_stop_event() writes; each ListenWaiter registers both in an epoll set of its own, and
 * accept_connection() takes what wait() announced. Elsewhere the accept itself waits, up to a
 * second at a time.
 */
#include "server/socket_io.h"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#ifdef __linux__
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#endif
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

namespace corvanel {

// Reads errno, so it has to come straight after the failed call, before another call can change
// it.
bool last_error_blocks() {
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

namespace {

Transfer after_send(ssize_t sent) {
  // A send of 0 bytes is no failure: it gives 0 with neither flag set.
  if (sent >= 0) return {static_cast<std::size_t>(sent)};
  if (last_error_blocks()) return {0, true};
  return {0, false, true};
}

}  // namespace

Transfer send_gathered(NativeSocket fd, std::string_view first, std::string_view second) {
  iovec buffers[2] = {{const_cast<char*>(first.data()), first.size()},
                      {const_cast<char*>(second.data()), second.size()}};
  msghdr message{};
  message.msg_iov = buffers;
  message.msg_iovlen = 2;
  // Without MSG_NOSIGNAL, writing to a connection the peer has closed could raise SIGPIPE and end
  // the process; with it the call just fails.
  return after_send(::sendmsg(fd, &message, MSG_NOSIGNAL));
}

Transfer send_head_of_more(NativeSocket fd, std::string_view head) {
#ifdef __linux__
  // MSG_MORE holds back a partly filled packet, so that the head can leave together with the first
  // bytes of the file.
  return after_send(::send(fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_MORE));
#else
  return send_gathered(fd, head, {});
#endif
}

Transfer send_from_file(NativeSocket fd, int file, std::size_t offset, std::size_t count) {
#ifdef __linux__
  // sendfile advances this copy and leaves the file's own offset alone, so several connections can
  // send from one descriptor at once.
  off_t position = static_cast<off_t>(offset);
  ssize_t sent = ::sendfile(fd, file, &position, count);
  if (sent >= 0) return {static_cast<std::size_t>(sent)};
  if (last_error_blocks()) return {0, true};
#else
  (void)fd, (void)file, (void)offset, (void)count;
#endif
  return {0, false, true};
}

std::size_t pending_input(NativeSocket fd) {
  int count = 0;
  if (::ioctl(fd, FIONREAD, &count) != 0 || count < 0) return 0;
  return static_cast<std::size_t>(count);
}

void shut_down_sending(NativeSocket fd) {
  ::shutdown(fd, SHUT_WR);
}

void shut_down_both(NativeSocket fd) {
  ::shutdown(fd, SHUT_RDWR);
}

void close_native(NativeSocket fd) {
  ::close(fd);
}

bool poll_readable(NativeSocket fd, int milliseconds) {
  pollfd entry{fd, POLLIN, 0};
  int ready = ::poll(&entry, 1, milliseconds);
  return ready > 0 || (ready < 0 && errno == EINTR);
}

std::optional<std::size_t> descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

int prepare_listener(NativeSocket listener) {
#ifdef __linux__
  // Accepting threads wait in epoll sets of their own (ListenWaiter) and
  // take a connection without blocking; the stop event wakes them all.
  ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
  return ::eventfd(0, EFD_CLOEXEC);
#else
  // A waiting accept looks at the stop request at least this often.
  timeval wait{1, 0};
  ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return -1;
#endif
}

bool signal_stop_event(int stop_event) {
#ifdef __linux__
  std::uint64_t one = 1;
  // The waiters never read the counter back, so the event stays readable: each epoll set sees it,
  // also one whose wait() begins after the signal.
  return stop_event >= 0 && ::write(stop_event, &one, sizeof one) == sizeof one;
#else
  (void)stop_event;
  return false;
#endif
}

void close_stop_event(int stop_event) {
  if (stop_event >= 0) ::close(stop_event);
}

int accept_connection(NativeSocket listener, NativeSocket& socket) {
  // Both flags are set as the socket is made, so a later exec cannot inherit it and no further
  // call is needed to make it non-blocking.
  socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (socket < 0) return errno;
  return 0;
}

ListenWaiter::ListenWaiter(NativeSocket listener, int stop_event)
    : listener_(listener), stop_event_(stop_event) {
#ifdef __linux__
  poller_ = ::epoll_create1(EPOLL_CLOEXEC);
  // With poller_ at -1, hold() refuses sockets and wait() polls the listener instead.
  if (poller_ < 0) return;
  epoll_event connection{};
  connection.events = EPOLLIN | EPOLLEXCLUSIVE;
  connection.data.fd = listener;
  epoll_event stop{};
  // Not exclusive, unlike the listener: a stop has to wake every waiting thread, not just one.
  stop.events = EPOLLIN;
  stop.data.fd = stop_event;
  if (::epoll_ctl(poller_, EPOLL_CTL_ADD, listener, &connection) != 0 ||
      (stop_event >= 0 && ::epoll_ctl(poller_, EPOLL_CTL_ADD, stop_event, &stop) != 0)) {
    ::close(poller_);
    poller_ = -1;
  }
#else
  (void)stop_event;
#endif
}

ListenWaiter::~ListenWaiter() {
  if (poller_ >= 0) ::close(poller_);
}

bool ListenWaiter::hold(NativeSocket socket) {
#ifdef __linux__
  if (poller_ < 0) return false;
  epoll_event input{};
  // One-shot: once reported, the socket stays silent until hold() arms it again, so input arriving
  // while it is being served does not bring it back here.
  input.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  input.data.fd = socket;
  // Held once before here, and given since: armed again.
  return ::epoll_ctl(poller_, EPOLL_CTL_ADD, socket, &input) == 0 ||
         (errno == EEXIST && ::epoll_ctl(poller_, EPOLL_CTL_MOD, socket, &input) == 0);
#else
  (void)socket;
  return false;
#endif
}

bool ListenWaiter::wait(std::vector<NativeSocket>& ready) {
#ifdef __linux__
  if (poller_ >= 0) {
    epoll_event events[64];
    // Takes up to 64 events; what is left over is reported by the next call.
    int count = ::epoll_wait(poller_, events, 64, 1000);
    bool connecting = count <= 0;  // a time-out: look all the same
    for (int i = 0; i < count; ++i) {
      int fd = events[i].data.fd;
      if (fd == listener_ || fd == stop_event_) {
        connecting = true;
      } else {
        ready.push_back(fd);
      }
    }
    // Two held sockets with input and nothing else give false and two entries in `ready`; if the
    // listener or the stop event is among the events, the result is true and the held sockets are
    // still appended.
    return connecting;
  }
  pollfd entry{listener_, POLLIN, 0};  // without a set of its own
  ::poll(&entry, 1, 1000);
#else
  (void)ready;
#endif
  return true;
}

}  // namespace corvanel
