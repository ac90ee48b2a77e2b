// The local page server running on a loopback port for tests and benchmarks.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "server/kline_server.h"
#include "testing/loopback_client.h"
#include "testing/web_folder.h"

namespace corvanel::testing {

// A session token of the real form: 43 characters of URL-safe Base64.
inline const std::string kSessionToken = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdE";

// A built server serving on its own thread from start() until destroyed.
class RunningServer {
 public:
  explicit RunningServer(const std::filesystem::path& web_dir)
      : server_(build_server(0, nullptr, web_dir)) {}
  ~RunningServer() {
    server_->shutdown();
    server_->close();
    if (thread_.joinable()) thread_.join();
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  void start() {
    thread_ = std::thread([this] { server_->serve_forever(std::chrono::milliseconds(250)); });
  }
  KlineServer& server() { return *server_; }
  int port() const { return server_->port(); }

 private:
  std::unique_ptr<KlineServer> server_;
  std::thread thread_;
};

}  // namespace corvanel::testing
