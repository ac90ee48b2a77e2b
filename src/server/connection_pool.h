// The page server's pool of threads and connections (the plan is in
// kline_server_connections.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio.hpp>

#include "server/connection.h"
#include "server/kline_server_connections.h"
#include "server/socket_io.h"

namespace corvanel {

// The listening socket, the request threads that run its I/O context, the
// accept loop and the registry of open connections. Held by the server and
// by every request thread, so it outlives whichever of them goes last.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  explicit ConnectionPool(std::shared_ptr<const ServerShared> shared);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  const ServerShared& shared() const { return *shared_; }
  boost::asio::io_context& context() { return context_; }
  boost::asio::io_context& cloud_context() { return cloud_context_; }
  // Where faults of the accept loop are reported, once. Before start().
  void set_error_log(std::function<void(const std::string&)> log) { error_log_ = std::move(log); }

  // Binds 127.0.0.1:`port` with address reuse and listens; the bound port.
  // Throws IoError.
  int listen(int port);
  // Starts the threads. Request threads end once accepting has stopped and
  // the last connection has closed.
  void start();
  // Stops accepting, closes the connections that wait for their head and
  // cancels the gateway's cloud exchanges; returns once the accepting threads
  // have ended and every route in progress has returned, or kRouteDrainLimit
  // has passed (the gateway must then stay until the process ends, as the
  // launcher's does). A request whose route has not begun closes unanswered;
  // new connections wait in the backlog. At once when never started.
  void stop();
  // Releases the listening socket; after stop().
  void close_listener();

  // For connections: whether a route may run (not once stopping), then that
  // it has returned.
  bool begin_route();
  void end_route();

  // For connections: one that must wait enters the registry, its stage
  // changes there, and it leaves when it closes.
  void enroll(Connection& connection);
  void update(Connection& connection);
  void release(Connection& connection);

 private:
  using HeldConnections = std::unordered_map<NativeSocket, std::shared_ptr<Connection>>;

  static void run_thread(boost::asio::io_context& context);
  void accept_loop();
  void go_on(std::shared_ptr<Connection> connection, ListenWaiter& waiter);
  std::shared_ptr<Connection> take_held(NativeSocket socket);
  void close_held();
  void wake_accepting_threads();
  static bool is_transient(int error);
  bool stop_requested() const;
  void pause_after(int error);
  void log_once(const std::string& text);
  std::shared_ptr<Connection> adopt(NativeSocket socket);
  bool make_room();
  void arm_sweep();
  void sweep();
  std::optional<NativeSocket> shut_down_oldest_idle();  // with the lock held; its socket
  void shut_down(ConnectionEntry& entry);

  std::shared_ptr<const ServerShared> shared_;
  boost::asio::io_context context_;
  boost::asio::io_context cloud_context_;
  // Keeps the cloud threads until the last connection after stopping has
  // closed; guarded by accept_mutex_.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
      cloud_work_;
  // The listening socket's own context, never run: accepting threads wait
  // in accept, and an I/O context holding it would wake at every connection.
  boost::asio::io_context listener_context_;
  boost::asio::ip::tcp::acceptor acceptor_{listener_context_};
  boost::asio::steady_timer sweep_timer_{context_};
  int port_ = 0;
  int stop_event_ = -1;  // wakes every accepting thread at once, where there is one
  std::size_t cap_;
  std::function<void(const std::string&)> error_log_;

  std::mutex accept_mutex_;  // guards these
  std::condition_variable accept_done_;
  std::size_t accepting_threads_ = 0;  // running
  std::size_t routes_ = 0;             // running
  std::condition_variable routes_done_;
  std::atomic<bool> stopping_ = false;                 // set with accept_mutex_ held; read without
  std::chrono::steady_clock::time_point drain_until_;  // the most stop() waits for routes
  bool logged_ = false;

  std::atomic<std::size_t> open_ = 0;  // open connections, less those shut down

  std::mutex mutex_;                    // guards the registry; taken after accept_mutex_
  std::list<ConnectionEntry> entries_;  // connections that wait, oldest first
  // Of those, the ones that an accepting thread's waiter holds until their
  // request begins to arrive (they are idle, and owned here), by socket.
  HeldConnections held_;
};

}  // namespace corvanel
