#include "server/kline_server_connections.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#ifdef __linux__
#include <sys/epoll.h>
#include <sys/eventfd.h>
#endif
#ifdef __linux__
#include <sys/sendfile.h>
#endif
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

#include "core/errors.h"
#include "market/cloud_market_gateway.h"
#include "server/request_reader.h"

namespace corvanel {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

using Native = NativeSocket;

// What one raw operation on a socket did: bytes moved, or none because the
// socket would block, or none because the connection is over (also at the
// peer's end of input).
struct Transfer {
  std::size_t bytes = 0;
  bool blocked = false;
  bool over = false;
};

bool last_error_blocks() {
#ifdef _WIN32
  return ::WSAGetLastError() == WSAEWOULDBLOCK;
#else
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
#endif
}

Transfer receive(Native fd, char* data, std::size_t size) {
  auto n = ::recv(fd, data, static_cast<int>(size), 0);
  if (n > 0) return {static_cast<std::size_t>(n)};
  if (n < 0 && last_error_blocks()) return {0, true};
  return {0, false, true};
}

Transfer send_gathered(Native fd, std::string_view first, std::string_view second) {
#ifdef _WIN32
  WSABUF buffers[2] = {{static_cast<ULONG>(first.size()), const_cast<char*>(first.data())},
                       {static_cast<ULONG>(second.size()), const_cast<char*>(second.data())}};
  DWORD sent = 0;
  if (::WSASend(fd, buffers, 2, &sent, 0, nullptr, nullptr) == 0) return {sent};
#else
  iovec buffers[2] = {{const_cast<char*>(first.data()), first.size()},
                      {const_cast<char*>(second.data()), second.size()}};
  msghdr message{};
  message.msg_iov = buffers;
  message.msg_iovlen = 2;
  ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
  if (sent >= 0) return {static_cast<std::size_t>(sent)};
#endif
  if (last_error_blocks()) return {0, true};
  return {0, false, true};
}

// The head of a reply whose body follows at once (from a file).
Transfer send_head_of_more(Native fd, std::string_view head) {
#ifdef __linux__
  ssize_t sent = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_MORE);
  if (sent >= 0) return {static_cast<std::size_t>(sent)};
  if (last_error_blocks()) return {0, true};
  return {0, false, true};
#else
  return send_gathered(fd, head, {});
#endif
}

// Bytes of an in-memory file from `offset`, without copying them.
Transfer send_from_file(Native fd, int file, std::size_t offset, std::size_t count) {
#ifdef __linux__
  off_t position = static_cast<off_t>(offset);
  ssize_t sent = ::sendfile(fd, file, &position, count);
  if (sent >= 0) return {static_cast<std::size_t>(sent)};
  if (last_error_blocks()) return {0, true};
#else
  (void)fd, (void)file, (void)offset, (void)count;
#endif
  return {0, false, true};
}

std::size_t pending_input(Native fd) {
#ifdef _WIN32
  u_long count = 0;
  if (::ioctlsocket(fd, FIONREAD, &count) != 0) return 0;
#else
  int count = 0;
  if (::ioctl(fd, FIONREAD, &count) != 0 || count < 0) return 0;
#endif
  return static_cast<std::size_t>(count);
}

void shut_down_sending(Native fd) {
#ifdef _WIN32
  ::shutdown(fd, SD_SEND);
#else
  ::shutdown(fd, SHUT_WR);
#endif
}

void close_native(Native fd) {
#ifdef _WIN32
  ::closesocket(fd);
#else
  ::close(fd);
#endif
}

// Waits until `fd` has input or `deadline` passes; false on time-out.
bool wait_readable(Native fd, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
#ifdef _WIN32
  WSAPOLLFD entry{fd, POLLRDNORM, 0};
  return ::WSAPoll(&entry, 1, static_cast<int>(left.count())) > 0;
#else
  pollfd entry{fd, POLLIN, 0};
  int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
  return ready > 0 || (ready < 0 && errno == EINTR);
#endif
}

// Waits until the listening socket may have a connection for this thread.
// On Linux each accepting thread waits in an epoll set of its own holding
// the listening socket exclusively: a connection wakes one waiting thread,
// the same one while it keeps up (its caches warm), not each in turn as
// threads blocked in accept are. Elsewhere accept itself waits.
class ListenWaiter {
 public:
  ListenWaiter(Native listener, int stop_event) : listener_(listener) {
#ifdef __linux__
    poller_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (poller_ < 0) return;
    epoll_event connection{};
    connection.events = EPOLLIN | EPOLLEXCLUSIVE;
    epoll_event stop{};
    stop.events = EPOLLIN;
    if (::epoll_ctl(poller_, EPOLL_CTL_ADD, listener, &connection) != 0 ||
        (stop_event >= 0 && ::epoll_ctl(poller_, EPOLL_CTL_ADD, stop_event, &stop) != 0)) {
      ::close(poller_);
      poller_ = -1;
    }
#else
    (void)stop_event;
#endif
  }
  ~ListenWaiter() {
#ifdef __linux__
    if (poller_ >= 0) ::close(poller_);
#endif
  }
  ListenWaiter(const ListenWaiter&) = delete;
  ListenWaiter& operator=(const ListenWaiter&) = delete;

  // Returns when a connection may be waiting, on stop, or after a second.
  void wait() {
#ifdef __linux__
    epoll_event ready[2];
    if (poller_ >= 0) {
      ::epoll_wait(poller_, ready, 2, 1000);
      return;
    }
    pollfd entry{listener_, POLLIN, 0};  // without a set of its own
    ::poll(&entry, 1, 1000);
#endif
  }

 private:
  Native listener_;
  int poller_ = -1;
};

// Reads that one handler call makes before it lets other connections go
// first, for a peer that sends without pause.
constexpr int kReadsPerTurn = 64;

}  // namespace

std::size_t connection_cap() {
#ifdef _WIN32
  return kMaxConnections;
#else
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMaxConnections;
  }
  return std::clamp<std::size_t>(limit.rlim_cur / 2, 8, kMaxConnections);
#endif
}

const StaticFile* ServerShared::static_file(const std::filesystem::path& path) const {
  for (const auto& file : files) {
    if (file->path() == path) return file.get();
  }
  return nullptr;
}

// ---- Connection

namespace {

// Tells the pool that a route has returned, however it ended.
struct RouteEnd {
  ConnectionPool& pool;
  ~RouteEnd() { pool.end_route(); }
};

}  // namespace

// No TCP_NODELAY: a reply goes out in one write, and closing or shutting
// down pushes out what the write left.
Connection::Connection(ConnectionPool& pool, Native socket)
    : pool_(pool), fd_(socket), socket_(pool.context()), deadline_(Clock::now() + kHeadDeadline) {}

// A connection dropped unclosed (an error on its way) still gives its
// socket and its place back.
Connection::~Connection() {
  close();
}

void Connection::set_stage(ConnectionStage stage, Clock::duration deadline) {
  stage_ = stage;
  deadline_ = Clock::now() + deadline;
  if (enrolled_) pool_.update(*this);
}

// The socket joins the I/O context, and the connection the registry of
// deadlines and idle connections, only when it must wait: one served at once
// costs neither a thing.
template <typename Then>
void Connection::wait(tcp::socket::wait_type what, Then then) {
  if (!attached_) {
    error_code ec;
    socket_.assign(tcp::v4(), fd_, ec);
    if (ec) return close();
    attached_ = true;
  }
  if (!enrolled_) pool_.enroll(*this);
  socket_.async_wait(what, [self = shared_from_this(), then](const error_code& ec) {
    if (ec) return self->close();
    then(*self);
  });
}

void Connection::start() {
  read_head(true);
}

void Connection::read_head(bool accepting) {
  char chunk[16 * 1024];
  for (int turn = 0; turn < kReadsPerTurn; ++turn) {
    std::size_t room = std::min(sizeof chunk, kMaxHeadBytes - input_.size());
    Transfer read = receive(fd_, chunk, room);
    if (read.blocked) break;
    if (read.over) return close();  // gone before its request was whole: no reply
    std::size_t searched = input_.size();
    input_.append(chunk, read.bytes);
    if (auto end = find_head_end(input_, searched)) {
      head_received_at_ = Clock::now();
      RouteLane lane = RequestReader::lane(std::string_view(input_).substr(0, *end));
      if (lane == RouteLane::kCloud) {
        // Waiting for a cloud thread is no idleness: no deadline, not closed
        // to make room.
        set_stage(ConnectionStage::kRequest, {});
        return asio::post(pool_.cloud_context(),
                          [self = shared_from_this(), end = *end] { self->serve(end); });
      }
      if (!accepting || lane == RouteLane::kMemory) return serve(*end);
      // A route that may wait (on the key store, a file) runs on the pool.
      return asio::post(pool_.context(),
                        [self = shared_from_this(), end = *end] { self->serve(end); });
    }
    if (input_.size() >= kMaxHeadBytes) return refuse(oversized_head_status(input_));
  }
  wait(tcp::socket::wait_read, [](Connection& self) { self.read_head(false); });
}

void Connection::serve(std::size_t head_size) {
  if (!pool_.begin_route()) return close();
  {
    RouteEnd end{pool_};
    head_size_ = head_size;
    set_stage(ConnectionStage::kRequest, {});
    RequestReader::serve(pool_.shared(), *this, input_, head_size);
  }
  send_rest();
}

void Connection::refuse(int status) {
  if (!pool_.begin_route()) return close();
  {
    RouteEnd end{pool_};
    set_stage(ConnectionStage::kRequest, {});
    RequestReader::refuse(pool_.shared(), *this, status);
  }
  send_rest();
}

void Connection::announce_body(std::size_t declared) {
  body_declared_ = declared;
}

void Connection::read_body(std::size_t count, std::string& out) {
  std::size_t buffered = input_.size() - std::min(input_.size(), head_size_ + body_taken_);
  std::size_t from_buffer = std::min(count, buffered);
  out.append(input_, head_size_ + body_taken_, from_buffer);
  body_taken_ += from_buffer;
  count -= from_buffer;

  std::size_t base = out.size();
  std::size_t got = 0;
  out.resize(base + count);
  Clock::time_point deadline = Clock::now() + kBodyDeadline;
  while (got < count) {
    Transfer read = receive(fd_, out.data() + base + got, count - got);
    if (read.blocked) {
      if (!wait_readable(fd_, deadline)) break;
      continue;
    }
    if (read.over) break;
    got += read.bytes;
  }
  out.resize(base + got);
  body_taken_ += got;
}

void Connection::write_reply(std::string head, std::shared_ptr<const std::string> body,
                             int body_file) {
  reply_head_ = std::move(head);
  reply_body_ = std::move(body);
  reply_file_ = body_file;
  reply_sent_ = 0;
  write_now();
}

// Writes until the reply is out or the socket has no room; true when
// nothing is left to send (also when the peer has gone).
bool Connection::write_now() {
  std::string_view head = reply_head_;
  std::string_view body = reply_body_ ? std::string_view(*reply_body_) : std::string_view();
  while (reply_sent_ < head.size() + body.size()) {
    Transfer sent;
    if (reply_sent_ < head.size()) {
      sent = reply_file_ >= 0 ? send_head_of_more(fd_, head.substr(reply_sent_))
                              : send_gathered(fd_, head.substr(reply_sent_), body);
    } else if (reply_file_ >= 0) {
      sent = send_from_file(fd_, reply_file_, reply_sent_ - head.size(),
                            body.size() - (reply_sent_ - head.size()));
    } else {
      sent = send_gathered(fd_, body.substr(reply_sent_ - head.size()), {});
    }
    if (sent.blocked) return false;
    if (sent.over || sent.bytes == 0) return true;  // the peer has gone
    reply_sent_ += sent.bytes;
  }
  return true;
}

// After the route: the rest of the reply as room comes, then the close.
void Connection::send_rest() {
  if (write_now()) return finish();
  set_stage(ConnectionStage::kWrite, kWriteDeadline);
  wait(tcp::socket::wait_write, [](Connection& self) { self.send_rest(); });
}

std::size_t Connection::unread_input() {
  std::size_t consumed = std::min(input_.size(), head_size_ + body_taken_);
  std::size_t buffered = input_.size() - consumed;
  std::size_t announced = body_declared_ > body_taken_ ? body_declared_ - body_taken_ : 0;
  return std::max(buffered, announced) + pending_input(fd_);
}

void Connection::finish() {
  if (unread_input() == 0) return close();
  shut_down_sending(fd_);
  input_ = std::string();
  set_stage(ConnectionStage::kLinger, kLingerDeadline);
  linger();
}

// Reads and drops input until the peer closes (or the deadline passes).
void Connection::linger() {
  char chunk[16 * 1024];
  for (int turn = 0; turn < kReadsPerTurn; ++turn) {
    Transfer read = receive(fd_, chunk, sizeof chunk);
    if (read.blocked) break;
    if (read.over) return close();
  }
  wait(tcp::socket::wait_read, [](Connection& self) { self.linger(); });
}

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  pool_.release(*this);
  if (attached_) {
    error_code ignored;
    socket_.close(ignored);
  } else {
    close_native(fd_);
  }
}

// ---- ConnectionPool

ConnectionPool::ConnectionPool(std::shared_ptr<const ServerShared> shared)
    : shared_(std::move(shared)), cap_(connection_cap()) {}

int ConnectionPool::listen(int port) {
  error_code ec;
  acceptor_.open(tcp::v4(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) {
    acceptor_.bind({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
  }
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw IoError(ec.value(), ec.message());
  port_ = acceptor_.local_endpoint().port();
#ifdef __linux__
  // Accepting threads wait in epoll sets of their own (ListenWaiter) and
  // take a connection without blocking; the stop event wakes them all.
  ::fcntl(acceptor_.native_handle(), F_SETFL,
          ::fcntl(acceptor_.native_handle(), F_GETFL) | O_NONBLOCK);
  stop_event_ = ::eventfd(0, EFD_CLOEXEC);
#elif defined(_WIN32)
  // Accept itself waits; stop() wakes it with connections of its own.
#else
  // A waiting accept looks at the stop request at least this often.
  timeval wait{1, 0};
  ::setsockopt(acceptor_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
#endif
  return port_;
}

ConnectionPool::~ConnectionPool() {
#ifdef __linux__
  if (stop_event_ >= 0) ::close(stop_event_);
#endif
}

void ConnectionPool::start() {
  {
    std::lock_guard lock(accept_mutex_);
    if (stopping_) return;
    accepting_threads_ = kAcceptThreads;
    cloud_work_.emplace(cloud_context_.get_executor());
  }
  arm_sweep();
  for (std::size_t i = 0; i < kRequestThreads; ++i) {
    std::thread([self = shared_from_this()] { run_thread(self->context_); }).detach();
  }
  for (std::size_t i = 0; i < kCloudThreads; ++i) {
    std::thread([self = shared_from_this()] { run_thread(self->cloud_context_); }).detach();
  }
  for (std::size_t i = 0; i < kAcceptThreads; ++i) {
    std::thread([self = shared_from_this()] { self->accept_loop(); }).detach();
  }
}

void ConnectionPool::stop() {
  std::unique_lock lock(accept_mutex_);
  if (!stopping_) {
    stopping_ = true;
    drain_until_ = Clock::now() + kRouteDrainLimit;
    std::lock_guard registry(mutex_);
    for (ConnectionEntry& entry : entries_) {
      if (!entry.shut_down && entry.stage == ConnectionStage::kHead) shut_down(entry);
    }
  }
  if (shared_->gateway) shared_->gateway->cancel_cloud_exchanges();
  wake_accepting_threads();
  accept_done_.wait(lock, [this] { return accepting_threads_ == 0; });
  routes_done_.wait_until(lock, drain_until_, [this] { return routes_ == 0; });
}

bool ConnectionPool::begin_route() {
  std::lock_guard lock(accept_mutex_);
  if (stopping_) return false;
  ++routes_;
  return true;
}

void ConnectionPool::end_route() {
  std::lock_guard lock(accept_mutex_);
  if (--routes_ == 0) routes_done_.notify_all();
}

void ConnectionPool::wake_accepting_threads() {
#ifdef __linux__
  std::uint64_t one = 1;
  if (stop_event_ >= 0 && ::write(stop_event_, &one, sizeof one) == sizeof one) return;
#endif
  // A connection of our own wakes each waiting accept; the time limit on
  // waiting is there for any that does not arrive.
  for (std::size_t i = 0; i < accepting_threads_; ++i) {
    error_code ignored;
    tcp::socket wake(context_);
    wake.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port_)}, ignored);
  }
}

void ConnectionPool::close_listener() {
  error_code ignored;
  acceptor_.close(ignored);
}

void ConnectionPool::run_thread(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
      // A handler's error ends that handler alone; the thread goes on.
    }
  }
}

bool ConnectionPool::stop_requested() const {
  return stopping_.load(std::memory_order_acquire);
}

// One of the accepting threads: each waits in accept, the system wakes one
// per connection, and it answers at once what memory answers (the page, the
// library, the guide, a refusal) when the request has come with the
// connection. Everything else goes to the I/O context.
void ConnectionPool::accept_loop() {
  ListenWaiter waiter(acceptor_.native_handle(), stop_event_);
  while (!stop_requested()) {
    waiter.wait();
    if (stop_requested()) break;
    Native socket;
    int error = accept_one(socket);
    if (error == 0) {
      try {
        adopt(socket);
      } catch (const std::exception& failure) {
        log_once(std::string("本地服务无法接收连接：") + failure.what());
      }
    } else if (!is_transient(error) && !stop_requested()) {
      pause_after(error);
    }
  }
  std::lock_guard lock(accept_mutex_);
  --accepting_threads_;
  accept_done_.notify_all();
}

// Waits for the next connection and sets `socket` to it, not blocking;
// 0, or the error of accept.
int ConnectionPool::accept_one(Native& socket) {
#ifdef _WIN32
  socket = ::accept(acceptor_.native_handle(), nullptr, nullptr);
  if (socket == INVALID_SOCKET) return ::WSAGetLastError();
  u_long on = 1;
  ::ioctlsocket(socket, FIONBIO, &on);
#else
  socket = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (socket < 0) return errno;
#endif
  return 0;
}

// Errors of accept after which the next accept may well succeed at once.
bool ConnectionPool::is_transient(int error) {
  return error == EINTR || error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED ||
         error == EPROTO || error == ETIMEDOUT;
}

// Out of descriptors or memory, for one: the connection waits in the
// backlog while an idle one makes room. The entry is written after the
// pause, when that room lets the log file open.
void ConnectionPool::pause_after(int error) {
  {
    std::lock_guard lock(mutex_);
    shut_down_oldest_idle();
  }
  std::this_thread::sleep_for(kAcceptRetryPause);
  log_once("本地服务暂时无法接收连接，稍后重试：" +
           std::string(IoError(error, std::system_category().message(error)).what()));
}

void ConnectionPool::log_once(const std::string& text) {
  std::lock_guard lock(accept_mutex_);
  if (logged_ || !error_log_) return;
  logged_ = true;
  error_log_(text);
}

// Starts the connection on this thread; another may accept the next one.
void ConnectionPool::adopt(Native socket) {
  std::shared_ptr<Connection> connection;
  try {
    connection = std::make_shared<Connection>(*this, socket);
  } catch (...) {
    close_native(socket);
    throw;
  }
  ++open_;  // the connection's close() counts it out again
  if (open_ > cap_) {
    std::lock_guard lock(mutex_);
    if (!shut_down_oldest_idle()) return;  // every connection busy: this one closes unanswered
  }
  connection->start();
}

bool ConnectionPool::shut_down_oldest_idle() {
  for (ConnectionEntry& entry : entries_) {
    bool idle = entry.stage == ConnectionStage::kHead || entry.stage == ConnectionStage::kLinger;
    if (!entry.shut_down && idle) {
      shut_down(entry);
      return true;
    }
  }
  return false;
}

void ConnectionPool::enroll(Connection& connection) {
  std::lock_guard lock(mutex_);
  connection.entry_ =
      entries_.insert(entries_.end(), {connection.fd_, connection.stage_, connection.deadline_});
  connection.enrolled_ = true;
}

void ConnectionPool::update(Connection& connection) {
  std::lock_guard lock(mutex_);
  connection.entry_->stage = connection.stage_;
  connection.entry_->deadline = connection.deadline_;
}

void ConnectionPool::release(Connection& connection) {
  if (!connection.enrolled_) {
    --open_;
    return;
  }
  std::lock_guard lock(mutex_);
  if (!connection.entry_->shut_down) --open_;
  entries_.erase(connection.entry_);
}

// The peer's pending operation then completes at once, and the connection
// closes itself on its own thread.
void ConnectionPool::shut_down(ConnectionEntry& entry) {
#ifdef _WIN32
  ::shutdown(entry.socket, SD_BOTH);
#else
  ::shutdown(entry.socket, SHUT_RDWR);
#endif
  entry.shut_down = true;
  --open_;
}

void ConnectionPool::arm_sweep() {
  sweep_timer_.expires_after(kDeadlineSweep);
  sweep_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (!ec) self->sweep();
  });
}

void ConnectionPool::sweep() {
  {
    std::lock_guard accepting(accept_mutex_);
    std::lock_guard lock(mutex_);
    Clock::time_point now = Clock::now();
    for (ConnectionEntry& entry : entries_) {
      if (entry.shut_down || entry.stage == ConnectionStage::kRequest || entry.deadline > now) {
        continue;
      }
      shut_down(entry);
    }
    if (stopping_ && accepting_threads_ == 0 && entries_.empty() && open_ == 0) {
      // No connection is left to hand a route to a cloud thread: they may
      // end, and so may the request threads.
      cloud_work_.reset();
      return;
    }
  }
  arm_sweep();
}

}  // namespace corvanel
