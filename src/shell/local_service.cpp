/*
 * Runs the server on a detached thread and stops it within a bounded time. start() leaves a future
 * that becomes ready when serving ends, and shutdown() waits on it in place of a join. Errors from
 * the serving thread go to the shared record and the startup log.
 */
#include "shell/local_service.h"

#include "core/errors.h"
#include "core/startup_log.h"
#include "server/kline_server.h"
#include "shell/thread_name.h"

namespace corvanel {
using namespace std::chrono_literals;

namespace {

// The warning in shutdown() spells out this limit, so change both together.
constexpr auto kServerJoinLimit = 5s;
constexpr auto kPollInterval = 250ms;

}  // namespace

void StartupErrorRecord::record(std::string error) {
  std::lock_guard lock(mutex_);
  errors_.push_back(std::move(error));
}

std::optional<std::string> StartupErrorRecord::first() const {
  std::lock_guard lock(mutex_);
  if (errors_.empty()) return std::nullopt;
  return errors_.front();
}

LocalService::LocalService(std::unique_ptr<KlineServer> server, std::filesystem::path data_dir)
    : server_(std::move(server)), data_dir_(std::move(data_dir)) {}

void LocalService::start(std::shared_ptr<StartupErrorRecord> errors) {
  std::promise<void> finished;
  thread_done_ = finished.get_future();
  // The detached thread may outlive this object, so it captures its own copies and never uses
  // this.
  std::thread thread(
      [server = server_, errors, data_dir = data_dir_, finished = std::move(finished)]() mutable {
        name_this_thread("kline-local-server");
        try {
          server->serve_forever(kPollInterval);
        } catch (const std::exception& error) {
          errors->record(error.what());
          append_startup_log(data_dir, "本地服务异常：\n" + error_report(error));
        }
        // Reached after a caught exception too, so a failed server also counts as finished.
        finished.set_value();
      });
  thread_id_ = thread.get_id();
  thread.detach();
}

void LocalService::shutdown() {
  try {
    server_->shutdown();
    server_->close();
  } catch (const std::exception& error) {
    append_startup_log(data_dir_, "停止本地服务失败：\n" + error_report(error));
  }
  // No valid future means start() has not run, so there is nothing to wait for.
  if (!thread_done_.valid()) return;
  // The serving thread must not wait for itself: the future becomes ready only after it returns
  // from here.
  if (std::this_thread::get_id() != thread_id_ &&
      thread_done_.wait_for(kServerJoinLimit) == std::future_status::ready) {
    return;
  }
  if (thread_done_.wait_for(0s) != std::future_status::ready) {
    append_startup_log(data_dir_, "警告：本地服务线程在5秒内未退出");
  }
}

}  // namespace corvanel
