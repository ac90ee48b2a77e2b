// The local page server running on a loopback port for tests and benchmarks.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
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
  explicit RunningServer(const std::filesystem::path& web_dir,
                         std::shared_ptr<ApiKeyStore> key_store = nullptr)
      : server_(build_server(0, nullptr, web_dir, std::nullopt, std::move(key_store))) {}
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

// The server with the key store routes on a temporary web folder.
class ServedKeyStore {
 public:
  explicit ServedKeyStore(std::shared_ptr<ApiKeyStore> store = nullptr)
      : server_(web_.path(), std::move(store)) {
    server_.start();
  }
  Reply call(std::string_view method, std::string_view body = "") {
    return request(server_.port(), method, "/api/client/ai-config", "", body);
  }

 private:
  WebFolder web_;
  RunningServer server_;
};

}  // namespace corvanel::testing
