// Inside the local page server: what its request threads share, and how it
// holds its connections. Routes see Handler alone.
//
// A fixed pool of threads: accepting threads, which wait in accept and
// answer at once a request that came with its connection and that memory
// answers (the web folder's files, refusals); request threads, which run
// one I/O context for the rest; and cloud threads, which run the routes that
// may wait on the cloud, so that however slow the cloud, those routes never
// hold a request thread. A connection waits for its request head without
// holding a thread; the thread that sees the head complete serves the
// request (or hands it to a cloud thread), and only a route's own work
// (reading a body, asking the cloud) holds it. At most connection_cap() connections are open at
// once: beyond that the oldest idle one is closed. Every read and write has a deadline, and no
// error ends accepting.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

#include "server/desktop_routes.h"
#include "server/kline_server.h"
#include "server/static_files.h"

namespace corvanel {

// A socket as the system names it (Asio's own handle type on Windows is a
// wrapper around it).
#ifdef _WIN32
using NativeSocket = SOCKET;
#else
using NativeSocket = int;
#endif

// Threads that wait in accept and answer what memory answers at once.
inline constexpr std::size_t kAcceptThreads = 8;
// Threads that run the I/O context: heads that come late, routes that wait.
inline constexpr std::size_t kRequestThreads = 8;
// Threads that run the routes that may wait on the cloud; more such requests
// wait for one without holding any thread.
inline constexpr std::size_t kCloudThreads = 16;
// The pool: every thread the server runs, whatever its clients do.
inline constexpr std::size_t kServerThreads = kAcceptThreads + kRequestThreads + kCloudThreads;
// Open connections at most, where descriptors allow that many.
inline constexpr std::size_t kMaxConnections = 1024;
inline constexpr std::chrono::seconds kHeadDeadline{10};
inline constexpr std::chrono::seconds kBodyDeadline{30};
inline constexpr std::chrono::seconds kWriteDeadline{30};
// How long unread input is drained after the reply: closing a socket with
// unread input resets the connection, and the client may lose the reply.
inline constexpr std::chrono::seconds kLingerDeadline{5};
// The pause before accepting again after accept failed.
inline constexpr std::chrono::milliseconds kAcceptRetryPause{25};
// How often deadlines are looked at.
inline constexpr std::chrono::milliseconds kDeadlineSweep{250};
// How long stopping waits for the routes in progress, once their cloud
// exchanges are cancelled.
inline constexpr std::chrono::seconds kRouteDrainLimit{3};

// kMaxConnections, or half the process's descriptor limit when that is
// lower: the rest of the program needs descriptors too.
std::size_t connection_cap();

// What the request threads share with the server; set before serving.
struct ServerShared {
  CloudMarketGateway* gateway = nullptr;
  std::filesystem::path web_dir;
  std::filesystem::path guide_path;
  std::shared_ptr<ApiKeyStore> api_key_store;
  DesktopServices desktop;
  HandlerType handler_type;
  int port = 0;
  // The chart page, the library and the guide, served from memory.
  std::vector<std::unique_ptr<StaticFile>> files;

  const StaticFile* static_file(const std::filesystem::path& path) const;
};

class ConnectionPool;

enum class ConnectionStage {
  kHead,     // waiting for the request head: idle
  kRequest,  // a route runs
  kWrite,    // the rest of the reply waits for room
  kLinger,   // reply sent, unread input drained: idle
};

// The registry's view of a connection that waits.
struct ConnectionEntry {
  NativeSocket socket;
  ConnectionStage stage = ConnectionStage::kHead;
  std::chrono::steady_clock::time_point deadline;
  bool shut_down = false;  // closing already
};

// One accepted connection, from accept to close. One operation of a
// connection is under way at any time, so its own state needs no lock.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Takes `socket`, accepted and not blocking.
  Connection(ConnectionPool& pool, NativeSocket socket);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Reads the request head and serves the request once it is complete.
  void start();

  // For the request reader while a route runs. The body the head announced
  // (the most that may still come; unbounded when unknown):
  void announce_body(std::size_t declared);
  // Appends up to `count` more body bytes to `out`, waiting until the body
  // deadline at most; fewer when the peer stops sending.
  void read_body(std::size_t count, std::string& out);
  // Sends what it can at once; the rest goes out after the route returns.
  // `body_file`, when not -1, is an in-memory file with the body's bytes,
  // open while `body` lives, sent from without a copy.
  void write_reply(std::string head, std::shared_ptr<const std::string> body, int body_file);
  // When the request head had all arrived.
  std::chrono::steady_clock::time_point head_received_at() const { return head_received_at_; }

 private:
  friend class ConnectionPool;

  template <typename Then>
  void wait(boost::asio::ip::tcp::socket::wait_type what, Then then);
  void read_head(bool accepting);
  void set_stage(ConnectionStage stage, std::chrono::steady_clock::duration deadline);
  void serve(std::size_t head_size);
  void refuse(int status);
  bool write_now();
  void send_rest();
  void finish();
  void linger();
  void close();
  std::size_t unread_input();

  ConnectionPool& pool_;
  NativeSocket fd_;
  boost::asio::ip::tcp::socket socket_;  // fd_ once it has joined the I/O context
  bool attached_ = false;
  std::string input_;
  std::size_t head_size_ = 0;
  std::chrono::steady_clock::time_point head_received_at_;
  std::size_t body_taken_ = 0;
  std::size_t body_declared_ = 0;
  std::string reply_head_;
  std::shared_ptr<const std::string> reply_body_;
  int reply_file_ = -1;
  std::size_t reply_sent_ = 0;
  bool closed_ = false;
  ConnectionStage stage_ = ConnectionStage::kHead;
  std::chrono::steady_clock::time_point deadline_;
  bool enrolled_ = false;
  std::list<ConnectionEntry>::iterator entry_;
};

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
  static void run_thread(boost::asio::io_context& context);
  void accept_loop();
  void wake_accepting_threads();
  int accept_one(NativeSocket& socket);
  static bool is_transient(int error);
  bool stop_requested() const;
  void pause_after(int error);
  void log_once(const std::string& text);
  void adopt(NativeSocket socket);
  void arm_sweep();
  void sweep();
  bool shut_down_oldest_idle();  // with the lock held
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
};

}  // namespace corvanel
