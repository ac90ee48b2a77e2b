// The socket primitives the page server's connections are built on: raw,
// non-blocking reads and writes that say whether the socket would block,
// and the listening socket's waiting and accepting. One file per platform
// (socket_io_posix.cpp, socket_io_win32.cpp) holds the system calls.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace corvanel {

// A socket as the system names it (Asio's own handle type on Windows is a
// wrapper around it).
#ifdef _WIN32
using NativeSocket = SOCKET;
#else
using NativeSocket = int;
#endif

// What one raw operation on a socket did: bytes moved, or none because the
// socket would block, or none because the connection is over (also at the
// peer's end of input).
struct Transfer {
  std::size_t bytes = 0;
  bool blocked = false;
  bool over = false;
};

// Up to `size` bytes into `data`.
Transfer receive(NativeSocket fd, char* data, std::size_t size);
// `first`, then as much of `second` as fits, in one write.
Transfer send_gathered(NativeSocket fd, std::string_view first, std::string_view second);
// The head of a reply whose body follows at once (from a file).
Transfer send_head_of_more(NativeSocket fd, std::string_view head);
// Bytes of a file from `offset`, without copying them; over at
// once where the system cannot send from a file.
Transfer send_from_file(NativeSocket fd, int file, std::size_t offset, std::size_t count);
// Input that has arrived and is not read yet; 0 when that cannot be told.
std::size_t pending_input(NativeSocket fd);
// Ends sending (the peer sees the end of input); reading goes on.
void shut_down_sending(NativeSocket fd);
// Ends both ways: an operation waiting on `fd` completes at once.
void shut_down_both(NativeSocket fd);
void close_native(NativeSocket fd);
// Waits until `fd` has input or `deadline` passes; false on time-out.
bool wait_readable(NativeSocket fd, std::chrono::steady_clock::time_point deadline);
// The same for at most `milliseconds`; true also when the wait was
// interrupted (the caller looks again).
bool poll_readable(NativeSocket fd, int milliseconds);
// Whether the socket call that has just failed on this thread would have
// blocked (or was interrupted): nothing is wrong with the connection.
bool last_error_blocks();

// The process's limit on open descriptors; nothing when there is none.
std::optional<std::size_t> descriptor_limit();

// Makes the bound and listening socket `listener` ready for the accepting
// threads; the stop event that wakes them all at once, or -1 where there is
// none (then a waiting accept returns at least once a second by itself, or
// is woken by a connection of the server's own).
int prepare_listener(NativeSocket listener);
// Wakes every thread waiting on `stop_event`; false when that did not work.
bool signal_stop_event(int stop_event);
void close_stop_event(int stop_event);
// Takes the next connection of `listener` into `socket`, not blocking;
// 0, or the error of accept.
int accept_connection(NativeSocket listener, NativeSocket& socket);

// Waits until the listening socket may have a connection for this thread,
// or a connection the thread holds has input. On Linux each accepting
// thread waits in an epoll set of its own holding the listening socket
// exclusively: a connection wakes one waiting thread, the same one while it
// keeps up (its caches warm), not each in turn as threads blocked in accept
// are. The set also holds the connections this thread accepted before their
// request began to arrive. Elsewhere accept itself waits, and no connection
// is held.
class ListenWaiter {
 public:
  ListenWaiter(NativeSocket listener, int stop_event);
  ~ListenWaiter();
  ListenWaiter(const ListenWaiter&) = delete;
  ListenWaiter& operator=(const ListenWaiter&) = delete;

  // Holds the accepted `socket` until it has input or its connection is
  // over; a later wait() then gives it, once. False where this waiter cannot
  // hold it.
  bool hold(NativeSocket socket);
  // Returns when a connection may be waiting, when held sockets are ready
  // (appended to `ready`), on stop, or after a second; true unless only held
  // sockets are ready.
  bool wait(std::vector<NativeSocket>& ready);

 private:
  NativeSocket listener_;
  int stop_event_ = -1;
  int poller_ = -1;
};

}  // namespace corvanel
