#include "sample_cloud_server.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>  // before Asio, whose awaitable.hpp needs std::exchange

#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace corvanel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Counts the connection threads so that the stop can wait for them.
class Connections {
 public:
  void enter() {
    std::lock_guard lock(mutex_);
    ++open_;
  }
  void leave() {
    std::lock_guard lock(mutex_);
    if (--open_ == 0) idle_.notify_all();
  }
  bool wait_idle(std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, patience, [this] { return open_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int open_ = 0;
};

void answer(SampleCloud& cloud, tcp::socket& socket) {
  beast::error_code error;
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(64 * 1024);
  http::read(socket, buffer, parser, error);
  if (error) return;
  const auto& request = parser.get();
  tcp::endpoint peer = socket.remote_endpoint(error);
  SampleRequest sample{std::string(request.method_string()), std::string(request.target()),
                       std::string(request[http::field::authorization]),
                       !error && peer.address().is_loopback()};
  SampleReply reply = cloud.handle(sample);
  if (reply.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
  if (reply.drop) {
    socket.shutdown(tcp::socket::shutdown_both, error);
    socket.close(error);
    return;
  }
  http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
  response.set(http::field::server, "corvanel-sample-cloud");
  response.set(http::field::content_type, reply.content_type);
  response.set(http::field::cache_control, "no-store");
  response.keep_alive(false);
  response.body() = std::move(reply.body);
  response.prepare_payload();
  http::write(socket, response, error);
  socket.shutdown(tcp::socket::shutdown_send, error);
}

}  // namespace

void serve_sample_cloud(SampleCloud& cloud, unsigned short port,
                        const std::function<void(unsigned short)>& on_listening) {
  std::signal(SIGPIPE, SIG_IGN);
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), port));
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const beast::error_code&, int) { acceptor.close(); });
  Connections connections;

  std::function<void()> accept_next = [&] {
    acceptor.async_accept([&](const beast::error_code& error, tcp::socket socket) {
      if (error) return;  // closed by the stop
      beast::error_code released;
      tcp::socket::native_handle_type handle = socket.release(released);
      if (released) return accept_next();
      connections.enter();
      // The thread owns its connection whole, with an I/O context of its own,
      // so nothing it touches belongs to the listener that the stop tears down.
      std::thread([&cloud, &connections, handle] {
        {
          asio::io_context own_io;
          beast::error_code adopted;
          tcp::socket own(own_io);
          own.assign(tcp::v4(), handle, adopted);
          if (adopted) ::close(handle);
          try {
            if (!adopted) answer(cloud, own);
          } catch (...) {
            // The thread's edge: the peer sees the connection close.
          }
        }
        connections.leave();
      }).detach();
      accept_next();
    });
  };
  accept_next();
  on_listening(acceptor.local_endpoint().port());
  io.run();
  if (!connections.wait_idle(std::chrono::seconds(2))) {
    // A peer that holds its connection open (or a long injected delay) must
    // not keep the stop waiting; the threads still use what lives here.
    std::fflush(nullptr);
    std::_Exit(0);
  }
}

}  // namespace corvanel
