// The local page server on a thread of its own, and its shutdown.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvanel {

class KlineServer;

// Errors that ended the server thread's serving loop; written by that
// thread, read by the readiness probe.
class StartupErrorRecord {
 public:
  void record(std::string error);
  std::optional<std::string> first() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> errors_;
};

// The server, the thread that runs its serving loop, and the shutdown
// procedure, which may run twice and from the thread of the closed event.
class LocalService {
 public:
  LocalService(std::unique_ptr<KlineServer> server, std::filesystem::path data_dir);

  // Serves on a detached thread named "kline-local-server". An error that
  // ends the serving loop goes to `errors` and to the startup log.
  void start(std::shared_ptr<StartupErrorRecord> errors);

  // Stops serving and closes the socket, then waits up to five seconds for
  // the thread (not when called on it) and logs a warning if it is still
  // running. Failures are logged, not thrown.
  void shutdown();

 private:
  std::shared_ptr<KlineServer> server_;
  std::filesystem::path data_dir_;
  std::shared_future<void> thread_done_;
  std::thread::id thread_id_;
};

}  // namespace corvanel
