#include "server/connection_pool.h"

#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "market/cloud_market_gateway.h"

namespace corvanel {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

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
  stop_event_ = prepare_listener(acceptor_.native_handle());
  return port_;
}

ConnectionPool::~ConnectionPool() {
  close_stop_event(stop_event_);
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
  close_held();
  routes_done_.wait_until(lock, drain_until_, [this] { return routes_ == 0; });
}

// The connections that the accepting threads held, unanswered, as stopping
// closes every connection waiting for its head.
void ConnectionPool::close_held() {
  HeldConnections closing;  // closes after the lock, which each release takes
  std::lock_guard lock(mutex_);
  closing.swap(held_);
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
  if (signal_stop_event(stop_event_)) return;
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
// connection, or soon after it where the thread can hold the connection
// until its request begins to arrive. Everything else goes to the I/O
// context.
void ConnectionPool::accept_loop() {
  ListenWaiter waiter(acceptor_.native_handle(), stop_event_);
  std::vector<NativeSocket> ready;
  while (!stop_requested()) {
    ready.clear();
    bool connecting = waiter.wait(ready);
    if (stop_requested()) break;
    for (NativeSocket socket : ready) go_on(take_held(socket), waiter);
    if (!connecting) continue;
    NativeSocket socket;
    int error = accept_connection(acceptor_.native_handle(), socket);
    if (error == 0) {
      go_on(adopt(socket), waiter);
    } else if (!is_transient(error) && !stop_requested()) {
      pause_after(error);
    }
  }
  std::lock_guard lock(accept_mutex_);
  --accepting_threads_;
  accept_done_.notify_all();
}

// Reads the connection's request on this thread; one that has sent nothing
// yet is held for this thread's waiter, or where it cannot hold it, waits in
// the I/O context.
void ConnectionPool::go_on(std::shared_ptr<Connection> connection, ListenWaiter& waiter) {
  if (!connection) return;
  try {
    if (connection->start()) return;
    if (!waiter.hold(connection->fd_)) return connection->wait_for_head();
    NativeSocket socket = connection->fd_;
    std::lock_guard lock(mutex_);
    held_.insert_or_assign(socket, std::move(connection));
  } catch (const std::exception& failure) {
    log_once(std::string("本地服务无法接收连接：") + failure.what());
  }
}

// The held connection of a socket that a waiter found ready; null when
// none is held there any more (it was closed to make room).
std::shared_ptr<Connection> ConnectionPool::take_held(NativeSocket socket) {
  std::lock_guard lock(mutex_);
  auto found = held_.find(socket);
  if (found == held_.end()) return nullptr;
  std::shared_ptr<Connection> connection = std::move(found->second);
  held_.erase(found);
  return connection;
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
  make_room();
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

// The connection of an accepted socket, counted among the open ones; null
// when it closes unanswered.
std::shared_ptr<Connection> ConnectionPool::adopt(NativeSocket socket) {
  std::shared_ptr<Connection> connection;
  try {
    connection = std::make_shared<Connection>(*this, socket);
  } catch (const std::exception& failure) {
    close_native(socket);
    log_once(std::string("本地服务无法接收连接：") + failure.what());
    return nullptr;
  }
  ++open_;  // the connection's close() counts it out again
  // Every connection busy: this one closes unanswered.
  if (open_ > cap_ && !make_room()) return nullptr;
  return connection;
}

// Shuts the oldest idle connection down; false when none is idle. A held
// one closes here and now, so that its descriptor is free before the next
// accept; any other once the thread that serves it sees it shut down.
bool ConnectionPool::make_room() {
  std::shared_ptr<Connection> closing;  // closes after the lock, which its release takes
  std::lock_guard lock(mutex_);
  std::optional<NativeSocket> shut = shut_down_oldest_idle();
  if (!shut) return false;
  if (auto found = held_.find(*shut); found != held_.end()) {
    closing = std::move(found->second);
    held_.erase(found);
  }
  return true;
}

std::optional<NativeSocket> ConnectionPool::shut_down_oldest_idle() {
  for (ConnectionEntry& entry : entries_) {
    bool idle = entry.stage == ConnectionStage::kHead || entry.stage == ConnectionStage::kLinger;
    if (!entry.shut_down && idle) {
      shut_down(entry);
      return entry.socket;
    }
  }
  return std::nullopt;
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
  shut_down_both(entry.socket);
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
