// One accepted connection of the page server, from accept to close: it reads
// the request head without holding a thread, serves the request through the
// request reader, writes the reply as room comes and drains unread input
// before it closes. Its pool (connection_pool.h) keeps its deadlines.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <utility>  // before Asio, which needs std::exchange

#include <boost/asio.hpp>

#include "server/socket_io.h"

namespace corvanel {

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

  // Reads what has come of the request head and serves the request once it
  // is complete. False when not a byte has come yet: the caller then waits
  // for input itself and calls start() again, or calls wait_for_head().
  bool start();
  // Waits for the request head in the I/O context.
  void wait_for_head();

  // For the request reader while a route runs. The body the head announced
  // (the most that may still come; unbounded when unknown):
  void announce_body(std::size_t declared);
  // Appends up to `count` more body bytes to `out`, waiting until the body
  // deadline at most; fewer when the peer stops sending.
  void read_body(std::size_t count, std::string& out);
  // Sends what it can at once; the rest goes out after the route returns.
  // `body_file`, when not -1, is a file with the body's bytes, open while
  // `body` lives, sent from without a copy.
  void write_reply(std::string head, std::shared_ptr<const std::string> body, int body_file);
  // When the request head had all arrived.
  std::chrono::steady_clock::time_point head_received_at() const { return head_received_at_; }

 private:
  friend class ConnectionPool;

  template <typename Then>
  void wait(boost::asio::ip::tcp::socket::wait_type what, Then then);
  bool read_head(bool accepting);
  void set_stage(ConnectionStage stage, std::chrono::steady_clock::duration deadline);
  void dispatch(std::size_t head_size, bool accepting);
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

}  // namespace corvanel
