// Inside the local page server: what its request threads share, and how it
// holds its connections. Routes see Handler alone.
//
// One I/O context is run by a fixed pool of request threads. A connection
// waits for its request head without holding a thread; the thread that sees
// the head complete serves the request, and only a route's own work (reading
// a body, asking the cloud) holds it. At most connection_cap() connections
// are open at once: beyond that the oldest idle one is closed. Every read
// and write has a deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Beast's parser trips GCC's -Wmaybe-uninitialized on boost::optional in
// sanitizer builds, a false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio.hpp>

#include "server/kline_server.h"
#include "server/static_files.h"

namespace corvanel {

using namespace std::chrono_literals;

// Threads that run the I/O context and the requests.
inline constexpr std::size_t kRequestThreads = 16;
// Open connections at most, where descriptors allow that many.
inline constexpr std::size_t kMaxConnections = 1024;
inline constexpr auto kHeadDeadline = 10s;
inline constexpr auto kBodyDeadline = 30s;
inline constexpr auto kWriteDeadline = 30s;
// How long unread input is drained after the reply: closing a socket with
// unread input resets the connection, and the client may lose the reply.
inline constexpr auto kLingerDeadline = 5s;
// The pause before accepting again after accept failed.
inline constexpr auto kAcceptRetryPause = 25ms;
// How often deadlines are looked at.
inline constexpr auto kDeadlineSweep = 250ms;

// kMaxConnections, or half the process's descriptor limit when that is
// lower: the rest of the program needs descriptors too.
std::size_t connection_cap();

// What the request threads share with the server; set before serving.
struct ServerShared {
  CloudMarketGateway* gateway = nullptr;
  std::filesystem::path web_dir;
  std::filesystem::path guide_path;
  std::shared_ptr<ApiKeyStore> api_key_store;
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

// The registry's view of one open connection.
struct ConnectionEntry {
  boost::asio::ip::tcp::socket::native_handle_type socket;
  ConnectionStage stage = ConnectionStage::kHead;
  std::chrono::steady_clock::time_point deadline;
  bool shut_down = false;  // closing already
};

// One accepted connection, from accept to close. One operation of a
// connection is under way at any time, so its own state needs no lock.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ConnectionPool& pool, boost::asio::ip::tcp::socket socket);

  // Reads the request head and serves the request once it is complete.
  void start();

  // For the request reader while a route runs. The body the head announced
  // (the most that may still come; unbounded when unknown):
  void announce_body(std::size_t declared);
  // Appends up to `count` more body bytes to `out`, waiting until the body
  // deadline at most; fewer when the peer stops sending.
  void read_body(std::size_t count, std::string& out);
  // Sends what it can at once; the rest goes out after the route returns.
  void write_reply(std::string head, std::shared_ptr<const std::string> body);

 private:
  friend class ConnectionPool;

  void read_head();
  void serve(std::size_t head_size);
  void refuse(int status);
  bool write_now();
  void send_rest();
  void finish();
  void linger();
  void close();
  std::size_t unread_input();

  ConnectionPool& pool_;
  boost::asio::ip::tcp::socket socket_;
  std::string input_;
  std::size_t head_size_ = 0;
  std::size_t body_taken_ = 0;
  std::size_t body_declared_ = 0;
  std::string reply_head_;
  std::shared_ptr<const std::string> reply_body_;
  std::size_t reply_sent_ = 0;
  bool closed_ = false;
  std::list<ConnectionEntry>::iterator entry_;
};

// The request threads, their I/O context and the registry of open
// connections. Held by the server and by every request thread, so it
// outlives whichever of them goes last.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  explicit ConnectionPool(std::shared_ptr<const ServerShared> shared);

  boost::asio::io_context& context() { return context_; }
  const ServerShared& shared() const { return *shared_; }

  // Starts the request threads; they end once the pool has been wound down
  // and its last connection has closed.
  void start();
  // Takes an accepted connection: closes the oldest idle one when the cap
  // is reached, or this one when none is idle.
  void adopt(boost::asio::ip::tcp::socket socket);
  // Closes the oldest idle connection; false when none is idle.
  bool close_oldest_idle();
  // Closes every connection that waits for its head, and lets the threads
  // end once the others have closed.
  void wind_down();

  // For connections.
  void change_stage(Connection& connection, ConnectionStage stage,
                    std::chrono::steady_clock::duration deadline);
  void withdraw(Connection& connection);

 private:
  void run_thread();
  void arm_sweep();
  void sweep();
  bool shut_down_oldest_idle();  // with the lock held
  void shut_down(ConnectionEntry& entry);

  std::shared_ptr<const ServerShared> shared_;
  boost::asio::io_context context_;
  boost::asio::steady_timer sweep_timer_{context_};
  std::size_t cap_;

  std::mutex mutex_;                    // guards what follows
  std::list<ConnectionEntry> entries_;  // oldest first
  std::size_t open_ = 0;                // entries not shut down
  bool winding_down_ = false;
};

}  // namespace corvanel
