#include "server/kline_server_connections.h"

#include <algorithm>
#include <array>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#endif

#include "server/request_reader.h"

namespace corvanel {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

bool would_block(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Waits until `socket` has input or `deadline` passes; false on time-out.
bool wait_readable(tcp::socket& socket, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
#ifdef _WIN32
  WSAPOLLFD entry{socket.native_handle(), POLLRDNORM, 0};
  return ::WSAPoll(&entry, 1, static_cast<int>(left.count())) > 0;
#else
  pollfd entry{socket.native_handle(), POLLIN, 0};
  int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
  return ready > 0 || (ready < 0 && errno == EINTR);
#endif
}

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

Connection::Connection(ConnectionPool& pool, tcp::socket socket)
    : pool_(pool), socket_(std::move(socket)) {
  error_code ignored;
  socket_.non_blocking(true, ignored);
  socket_.set_option(tcp::no_delay(true), ignored);
}

void Connection::start() {
  read_head();
}

void Connection::read_head() {
  char chunk[16 * 1024];
  for (int turn = 0; turn < kReadsPerTurn; ++turn) {
    std::size_t room = std::min(sizeof chunk, kMaxHeadBytes - input_.size());
    error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(chunk, room), ec);
    if (would_block(ec)) break;
    if (ec) return close();  // gone before its request was whole: no reply
    std::size_t searched = input_.size();
    input_.append(chunk, n);
    if (auto end = find_head_end(input_, searched)) return serve(*end);
    if (input_.size() >= kMaxHeadBytes) return refuse(oversized_head_status(input_));
  }
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
    if (ec) return self->close();
    self->read_head();
  });
}

void Connection::serve(std::size_t head_size) {
  head_size_ = head_size;
  pool_.change_stage(*this, ConnectionStage::kRequest, {});
  RequestReader::serve(pool_.shared(), *this, input_, head_size);
  send_rest();
}

void Connection::refuse(int status) {
  pool_.change_stage(*this, ConnectionStage::kRequest, {});
  RequestReader::refuse(pool_.shared(), *this, status);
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
    error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(out.data() + base + got, count - got), ec);
    if (would_block(ec)) {
      if (!wait_readable(socket_, deadline)) break;
      continue;
    }
    if (ec) break;
    got += n;
  }
  out.resize(base + got);
  body_taken_ += got;
}

void Connection::write_reply(std::string head, std::shared_ptr<const std::string> body) {
  reply_head_ = std::move(head);
  reply_body_ = std::move(body);
  reply_sent_ = 0;
  write_now();
}

// Writes until the reply is out or the socket has no room; true when
// nothing is left to send (also when the peer has gone).
bool Connection::write_now() {
  std::size_t body_size = reply_body_ ? reply_body_->size() : 0;
  std::size_t total = reply_head_.size() + body_size;
  while (reply_sent_ < total) {
    std::array<asio::const_buffer, 2> buffers;
    if (reply_sent_ < reply_head_.size()) {
      buffers[0] = asio::buffer(reply_head_.data() + reply_sent_, reply_head_.size() - reply_sent_);
      buffers[1] = asio::buffer(reply_body_ ? reply_body_->data() : nullptr, body_size);
    } else {
      std::size_t offset = reply_sent_ - reply_head_.size();
      buffers[0] = asio::buffer(reply_body_->data() + offset, body_size - offset);
    }
    error_code ec;
    std::size_t n = socket_.write_some(buffers, ec);
    if (would_block(ec)) return false;
    if (ec) return true;
    reply_sent_ += n;
  }
  return true;
}

// After the route: the rest of the reply as room comes, then the close.
void Connection::send_rest() {
  if (write_now()) return finish();
  pool_.change_stage(*this, ConnectionStage::kWrite, kWriteDeadline);
  socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](const error_code& ec) {
    if (ec) return self->close();
    self->send_rest();
  });
}

std::size_t Connection::unread_input() {
  std::size_t consumed = std::min(input_.size(), head_size_ + body_taken_);
  std::size_t buffered = input_.size() - consumed;
  std::size_t announced = body_declared_ > body_taken_ ? body_declared_ - body_taken_ : 0;
  error_code ec;
  return std::max(buffered, announced) + socket_.available(ec);
}

void Connection::finish() {
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  if (unread_input() == 0) return close();
  input_ = std::string();
  pool_.change_stage(*this, ConnectionStage::kLinger, kLingerDeadline);
  linger();
}

// Reads and drops input until the peer closes (or the deadline passes).
void Connection::linger() {
  char chunk[16 * 1024];
  for (int turn = 0; turn < kReadsPerTurn; ++turn) {
    error_code ec;
    socket_.read_some(asio::buffer(chunk), ec);
    if (would_block(ec)) break;
    if (ec) return close();
  }
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
    if (ec) return self->close();
    self->linger();
  });
}

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  pool_.withdraw(*this);
  error_code ignored;
  socket_.close(ignored);
}

// ---- ConnectionPool

ConnectionPool::ConnectionPool(std::shared_ptr<const ServerShared> shared)
    : shared_(std::move(shared)), cap_(connection_cap()) {}

void ConnectionPool::start() {
  arm_sweep();
  for (std::size_t i = 0; i < kRequestThreads; ++i) {
    std::thread([self = shared_from_this()] { self->run_thread(); }).detach();
  }
}

void ConnectionPool::run_thread() {
  for (;;) {
    try {
      context_.run();
      return;
    } catch (...) {
      // A handler's error ends that handler alone; the thread goes on.
    }
  }
}

void ConnectionPool::adopt(tcp::socket socket) {
  auto connection = std::make_shared<Connection>(*this, std::move(socket));
  {
    std::lock_guard lock(mutex_);
    // Every connection busy: this one closes unanswered.
    bool room = open_ < cap_ || shut_down_oldest_idle();
    if (!room) return;
    connection->entry_ =
        entries_.insert(entries_.end(), {connection->socket_.native_handle(),
                                         ConnectionStage::kHead, Clock::now() + kHeadDeadline});
    ++open_;
  }
  asio::post(context_, [connection] { connection->start(); });
}

bool ConnectionPool::close_oldest_idle() {
  std::lock_guard lock(mutex_);
  return shut_down_oldest_idle();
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

void ConnectionPool::wind_down() {
  std::lock_guard lock(mutex_);
  winding_down_ = true;
  for (ConnectionEntry& entry : entries_) {
    if (entry.shut_down || entry.stage != ConnectionStage::kHead) continue;
    shut_down(entry);
  }
}

void ConnectionPool::change_stage(Connection& connection, ConnectionStage stage,
                                  Clock::duration deadline) {
  std::lock_guard lock(mutex_);
  connection.entry_->stage = stage;
  connection.entry_->deadline = Clock::now() + deadline;
}

void ConnectionPool::withdraw(Connection& connection) {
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
    std::lock_guard lock(mutex_);
    Clock::time_point now = Clock::now();
    for (ConnectionEntry& entry : entries_) {
      if (entry.shut_down || entry.stage == ConnectionStage::kRequest || entry.deadline > now) {
        continue;
      }
      shut_down(entry);
    }
    if (winding_down_ && entries_.empty()) return;  // the threads may end
  }
  arm_sweep();
}

}  // namespace corvanel
