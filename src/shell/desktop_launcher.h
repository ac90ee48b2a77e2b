// The program's entry point. Start-up on the main thread: data folder, web
// folder, port, session token, gateway, key store, server behind the session
// gate on its own thread, readiness probe; then a self-test, serve mode or
// the window until it closes; a failed start ends with a log entry, an error
// box and exit status 1. In window mode a launch while another program of the
// user holds the window hands over to it and ends with 0
// (platform/window_instance.h).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "shell/local_service.h"
#include "shell/product_config.h"

namespace corvanel {

inline constexpr const char* APP_NAME = "Corvanel";

// kHelp, kVersion and kUnknownOption print and end before anything starts.
enum class LaunchMode {
  kWindow,
  kSmokeTest,
  kStabilityTest,
  kServe,
  kHelp,
  kVersion,
  kUnknownOption,
};

struct LaunchOptions {
  LaunchMode mode = LaunchMode::kWindow;
  std::filesystem::path output;  // result file of a self-test
  int cycles = 30;               // stability-test cycles, before clamping
  std::string unknown_option;    // of kUnknownOption
};

// Reads the self-test forms, --serve, --help (-h) and --version from the
// first argument; any other first argument that begins with "-" is an
// unknown option. A self-test flag without its result file opens the
// window. A stability cycle count that is not a base-10 integer throws
// ValidationError.
LaunchOptions parse_command_line(const std::vector<std::string>& args);

// The usage text that --help prints.
std::string usage_text();

// "VexorKline" in LOCALAPPDATA when set and not empty, else in the platform's
// per-user data folder; created with its parents.
std::filesystem::path resolve_data_folder(const EnvironmentReader& environment);

// VEXOR_KLINE_INSPECT when set ("1", "on", "yes", "true"), else on in a
// development run and off in a packaged build.
bool inspect_shortcuts_enabled(const EnvironmentReader& environment, bool packaged);

// A free TCP port on 127.0.0.1, chosen by the system.
int pick_free_port();

// Asks GET /kline?local_session={token} straight at 127.0.0.1:{port} until a
// reply with a status from 200 to 399 arrives. Throws StartupError "K 线本地
// 服务未能启动：{error}" once the record holds an error, or "K 线本地服务启动
// 超时：{last error}" when `limit` passes.
void wait_until_ready(int port, const std::string& token, const StartupErrorRecord& errors,
                      std::chrono::milliseconds limit = std::chrono::seconds(15));

int launcher_main(int argc, char** argv);

}  // namespace corvanel
