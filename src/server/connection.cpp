#include "server/connection.h"

#include <algorithm>

#include "server/connection_pool.h"
#include "server/request_reader.h"

namespace corvanel {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Reads that one handler call makes before it lets other connections go
// first, for a peer that sends without pause.
constexpr int kReadsPerTurn = 64;

// Tells the pool that a route has returned, however it ended.
struct RouteEnd {
  ConnectionPool& pool;
  ~RouteEnd() { pool.end_route(); }
};

}  // namespace

// No TCP_NODELAY: a reply goes out in one write, and closing or shutting
// down pushes out what the write left.
Connection::Connection(ConnectionPool& pool, NativeSocket socket)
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

bool Connection::start() {
  return read_head(true);
}

void Connection::wait_for_head() {
  wait(tcp::socket::wait_read, [](Connection& self) { self.read_head(false); });
}

// On an accepting thread (`accepting`), a connection that has sent nothing
// yet goes back to the caller, with its deadline in the registry.
bool Connection::read_head(bool accepting) {
  char chunk[16 * 1024];
  for (int turn = 0; turn < kReadsPerTurn; ++turn) {
    std::size_t room = std::min(sizeof chunk, kMaxHeadBytes - input_.size());
    Transfer read = receive(fd_, chunk, room);
    if (read.blocked) break;
    if (read.over) {
      close();  // gone before its request was whole: no reply
      return true;
    }
    std::size_t searched = input_.size();
    input_.append(chunk, read.bytes);
    if (auto end = find_head_end(input_, searched)) {
      head_received_at_ = Clock::now();
      dispatch(*end, accepting);
      return true;
    }
    if (input_.size() >= kMaxHeadBytes) {
      refuse(oversized_head_status(input_));
      return true;
    }
  }
  if (accepting && input_.empty()) {
    if (!enrolled_) pool_.enroll(*this);
    return false;
  }
  wait_for_head();
  return true;
}

// Serves the request whose head is complete here, or on the threads its
// route's lane calls for.
void Connection::dispatch(std::size_t head_size, bool accepting) {
  RouteLane lane = RequestReader::lane(std::string_view(input_).substr(0, head_size));
  if (lane == RouteLane::kCloud) {
    // Waiting for a cloud thread is no idleness: no deadline, not closed to
    // make room.
    set_stage(ConnectionStage::kRequest, {});
    asio::post(pool_.cloud_context(),
               [self = shared_from_this(), head_size] { self->serve(head_size); });
  } else if (!accepting || lane == RouteLane::kMemory) {
    serve(head_size);
  } else {
    // A route that may wait (on the key store, a file) runs on the pool.
    asio::post(pool_.context(), [self = shared_from_this(), head_size] { self->serve(head_size); });
  }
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

}  // namespace corvanel
