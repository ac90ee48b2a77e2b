/*
 * Runs the desktop program from the command line to the exit. launcher_main() answers help,
 * version and unknown options at once; otherwise it hands a Program to run(), which claims the
 * window in window mode, has start_program() bring up the loopback server, and goes on to a
 * self-test, serve mode or the window. The port and the session token chosen at the start tie the
 * parts together: the server is built on them, and the readiness probe and the page address carry
 * them. Failures travel as exceptions to report_failed_start(), which logs them and gives status
 * 1.
 */
#include "shell/desktop_launcher.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <utility>  // before Boost 1.74's awaitable.hpp, which needs it

#include <boost/asio.hpp>

#include "core/errors.h"
#include "core/files.h"
#include "core/random.h"
#include "core/startup_log.h"
#include "core/text.h"
#include "market/cloud_market_gateway.h"
#include "platform/console.h"
#include "platform/message_box.h"
#include "platform/open_url.h"
#include "platform/user_folders.h"
#include "platform/window_instance.h"
#include "platform/window_module.h"
#include "platform/window_shell.h"
#include "server/ai_api_key_store.h"
#include "server/desktop_routes.h"
#include "server/kline_server.h"
#include "server/local_session_gate.h"
#include "shell/desktop_window_api.h"
#include "shell/local_service.h"
#include "shell/loopback_http.h"
#include "shell/page_presence.h"
#include "shell/picture_file.h"
#include "shell/resources.h"
#include "shell/self_tests.h"
#include "shell/stop_signals.h"
#include "shell/thread_name.h"
#include "shell/update_checker.h"

namespace corvanel {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kProbeTimeout = 1500ms;
// Slept only after a probe that failed with an IoError.
constexpr auto kProbePause = 150ms;

// The token goes into the query as it is, without escaping, so it must consist of characters a URL
// allows there. wait_until_ready() builds the same path for its probe.
std::string chart_url(int port, const std::string& token) {
  return "http://127.0.0.1:" + std::to_string(port) + "/kline?local_session=" + token;
}

// The cloud access token: the application's token source, then (smoke-test
// mode only) VEXOR_KLINE_SMOKE_TOKEN. Both are read once and never logged.
TokenProvider make_token_provider(const EnvironmentReader& environment, LaunchMode mode) {
  std::optional<std::string> token = environment_setting(environment, "VEXOR_KLINE_ACCESS_TOKEN");
  if (!token && mode == LaunchMode::kSmokeTest) {
    token = environment_setting(environment, "VEXOR_KLINE_SMOKE_TOKEN");
  }
  // The lambda keeps the value read at the start: later calls give the same token, or nothing when
  // none was set, whatever happens to the environment since.
  return [token] { return token; };
}

// Looks through all the arguments and does not ask whether the command line is complete, so a
// failed start with a bare --smoke-test shows no box either.
bool is_self_test_invocation(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--smoke-test" || arg == "--stability-test") return true;
  }
  return false;
}

// A box that cannot be shown writes its text to standard error instead.
void show_startup_error(const std::string& message) {
  show_error_box(APP_NAME, message);
}

// Everything the running program holds, built in start-up order.
struct Program {
  StopSignals stop_signals;
  fs::path data_dir;
  Resources resources;
  ProductConfig config;
  int port = 0;
  std::string token;
  TokenProvider token_provider;
  std::unique_ptr<CloudMarketGateway> gateway;
  std::shared_ptr<ApiKeyStore> key_store;
  // Owns the server from the moment start_program() moves it in.
  std::unique_ptr<LocalService> service;
  // Shared between the service, which gets it at its start, and wait_until_ready(), which watches
  // it for a failure.
  std::shared_ptr<StartupErrorRecord> errors = std::make_shared<StartupErrorRecord>();
  std::unique_ptr<WindowInstance> window_instance;  // window mode only
  // What the page says of itself; heeded only by a window that needs it.
  PagePresence page_presence;
};

// What the page may ask of the program through the server: the diagnostic
// bundle and the chart's picture where there is no bridge, and its coming
// and going.
DesktopServices desktop_services(Program& program) {
  DesktopServices services;
  // Copies the folder, the address and the provider, so this callback needs nothing of Program
  // later; a missing token is passed on as an empty string.
  services.export_diagnostic_bundle = [data_dir = program.data_dir,
                                       base = program.config.cloud_api_base,
                                       tokens = program.token_provider] {
    return export_and_show_diagnostic_bundle(data_dir, base, tokens().value_or(""), open_folder);
  };
  services.save_picture = [data_dir = program.data_dir](const std::string& name,
                                                        std::string_view png) {
    return save_picture_reply(data_dir, picture_folder(), name, png);
  };
  // The presence callbacks keep a bare pointer into Program. It stays valid because
  // launcher_main() never frees the Program, even while request threads are still running.
  PagePresence* presence = &program.page_presence;
  services.page_shown = [presence](const std::string& page) { presence->shown(page); };
  services.page_hidden = [presence](const std::string& page) {
    presence->hidden(page, PagePresence::Clock::now());
  };
  return services;
}

// The start: data folder, web folder, port, session token, gateway, key
// store and server, the session gate, the server thread and the readiness
// probe; ends with the server answering.
void start_program(Program& program, const LaunchOptions& options,
                   const EnvironmentReader& environment) {
  // The data folder comes first: the log entries, the cache and the service below are all given
  // it.
  program.data_dir = resolve_data_folder(environment);
  program.config = load_product_config(program.resources.release_config, environment);
  const fs::path& web_dir = program.resources.web_dir;
  // With an error code the check does not throw: a folder that cannot be looked up counts as
  // missing and ends in the message below.
  std::error_code missing;
  if (!fs::is_directory(web_dir, missing)) {
    throw StartupError("未找到 K 线网页资源目录：" + web_dir.string());
  }
  // Chosen before the server is built, because the server, the probe and the page address all need
  // the number.
  program.port = pick_free_port();
  program.token = new_session_token();
  GatewayOptions gateway_options;
  gateway_options.log = [data_dir = program.data_dir](const std::string& text) {
    append_startup_log(data_dir, text);
  };
  program.token_provider = make_token_provider(environment, options.mode);
  program.gateway = std::make_unique<CloudMarketGateway>(
      program.config.cloud_api_base, program.data_dir / "cache", program.token_provider,
      std::move(gateway_options),
      TrendReferenceLocation{environment("VEXOR_TREND_REFERENCE"),
                             program.resources.trend_reference});
  program.gateway->start_background_work();
  program.key_store = default_deepseek_api_key_store("kline-desktop");
  // The server gets the gateway as a bare pointer while Program goes on owning it, so the gateway
  // must outlive the server.
  auto server = build_server(program.port, program.gateway.get(), web_dir,
                             program.resources.guide_path, program.key_store);
  // The gate, the error log and the desktop services are installed while the server is still held
  // here. After the move into LocalService it starts, and a request could otherwise arrive before
  // the gate is in place.
  install_local_session_gate(server->handler_type(), program.token);
  server->set_error_log([data_dir = program.data_dir](const std::string& text) {
    append_startup_log(data_dir, text);
  });
  server->set_desktop_services(desktop_services(program));
  program.service = std::make_unique<LocalService>(std::move(server), program.data_dir);
  program.service->start(program.errors);
  // Watches the record just given to the service, so a server that fails to start ends the wait
  // with its own error instead of a time-out.
  wait_until_ready(program.port, program.token, *program.errors);
  append_startup_log(program.data_dir,
                     "本地行情服务已就绪：127.0.0.1:" + std::to_string(program.port));
}

int run_self_test(Program& program, const LaunchOptions& options,
                  const EnvironmentReader& environment) {
  SelfTestTarget target{program.port, program.token, program.config.ui_only_build};
  try {
    if (options.mode == LaunchMode::kSmokeTest) {
      run_smoke_test(target, options.output, environment);
    } else {
      run_stability_test(target, options.output, options.cycles);
    }
  } catch (...) {
    // The server is stopped on this path too, before the error goes on to report_failed_start()
    // and becomes status 1.
    program.service->shutdown();
    throw;
  }
  program.service->shutdown();
  return 0;
}

// Serves until SIGINT or SIGTERM.
int run_serve_mode(Program& program) {
  std::promise<void> stop;
  // Setting a promise twice throws, so only the first signal sets it and later ones leave `stop`
  // alone. The flag sits behind a shared pointer because a once_flag can be neither copied nor
  // moved.
  program.stop_signals.on_stop([&stop, once = std::make_shared<std::once_flag>()] {
    std::call_once(*once, [&stop] { stop.set_value(); });
  });
  // endl flushes the line, so that a program reading the output through a pipe gets the address
  // while the server goes on running.
  std::cout << chart_url(program.port, program.token) << std::endl;
  stop.get_future().wait();
  program.service->shutdown();
  return 0;
}

void start_update_check(const Program& program) {
  UpdatePrompt prompt{ask_yes_no, open_in_default_browser};
  // The thread is detached and may outlive the caller, so it takes copies of the folder, the
  // configuration and the prompt. It ends with the process at the latest.
  std::thread([data_dir = program.data_dir, config = program.config, prompt] {
    name_this_thread("kline-update-check");
    check_for_product_update(data_dir, config, prompt);
  }).detach();
}

// The window: load the shell, create the bridge and the window, start the
// update check, stop the server when the window closes, then run the window
// loop until it ends.
int run_window(Program& program, const EnvironmentReader& environment) {
  std::unique_ptr<WindowShell> shell;
  try {
    shell = load_window_shell();
  } catch (const std::exception& error) {
    // Logged here to record that loading the shell was the step that failed; the rethrown error
    // then takes the usual way to report_failed_start().
    append_startup_log(program.data_dir, "桌面窗口组件导入失败：\n" + error_report(error));
    throw;
  }
  DesktopWindowApi bridge(program.data_dir, program.config.cloud_api_base,
                          program.token_provider().value_or(""));
  bool inspect = inspect_shortcuts_enabled(environment, program.resources.packaged);
  shell->apply_settings(ShellSettings{});
  WindowOptions window;
  window.title = APP_NAME;
  window.url = chart_url(program.port, program.token);
  window.inspection = inspect;
  window.storage_dir = program.data_dir / "webview";
  // The window and the bridge need each other: the window takes the callback into the bridge when
  // it is created, and the bridge gets the window afterwards through bind_window(). The bridge is
  // declared first because the callback refers to it.
  DesktopWindow& handle =
      shell->create_window(window, [&bridge](const std::string& method, const Json& params) {
        return bridge.dispatch(method, params);
      });
  bridge.bind_window(&handle);
  // Stays empty unless the shell asks for a watch. Then a page that has gone away and was not
  // opened again closes the window, judged by the shown and hidden reports that desktop_services()
  // passes to page_presence. Being declared after the shell, the watch is destroyed before it.
  std::optional<PageWatch> page_watch;
  if (shell->needs_page_watch()) {
    page_watch.emplace(program.page_presence, [&handle, data_dir = program.data_dir] {
      append_startup_log(data_dir, "看盘页面已离开且未再打开，按窗口已关闭处理");
      handle.close();
    });
  }
  // A stop signal closes the window instead of ending the process, so the shutdown takes the same
  // path as when the user closes it.
  program.stop_signals.on_stop([&handle] { handle.close(); });
  // The first callback brings the window to the front, the second closes it. Both refer to
  // `handle`, as the stop callback does, and are taken back when the window loop ends.
  program.window_instance->on_requests(
      {[&handle] { handle.present(); }, [&handle] { handle.close(); }});
  start_update_check(program);
  // shutdown() is called again after the loop, so it has to bear a second call.
  shell->on_closed([&program] { program.service->shutdown(); });
  append_startup_log(program.data_dir, std::string("桌面窗口已创建，正在加载看盘界面") +
                                           (inspect ? "；检查快捷键 F12 / Ctrl+Shift+I" : ""));
  try {
    shell->run();
    // The window is finished once run() returns: a signal or a request arriving later must not
    // reach `handle`.
    program.stop_signals.on_stop({});
    program.window_instance->on_requests({});
  } catch (const std::exception& error) {
    // An exception skips the two calls above, so the callbacks are taken back here as well before
    // the error is logged and passed on.
    program.stop_signals.on_stop({});
    program.window_instance->on_requests({});
    append_startup_log(program.data_dir, "桌面窗口运行异常：\n" + error_report(error));
    program.service->shutdown();
    append_startup_log(program.data_dir, "桌面窗口已关闭");
    throw;
  }
  program.service->shutdown();
  append_startup_log(program.data_dir, "桌面窗口已关闭");
  return 0;
}

int run(Program& program, const std::vector<std::string>& args,
        const EnvironmentReader& environment) {
  LaunchOptions options = parse_command_line(args);
  // Only window mode makes the claim, so serve mode and the self-tests can run beside an open
  // window. It comes before start_program(), so that a second start ends without a port, a gateway
  // or a server; the folder is resolved here because program.data_dir is not set yet.
  if (options.mode == LaunchMode::kWindow) {
    fs::path data_dir = resolve_data_folder(environment);
    program.window_instance = claim_window_instance(data_dir);
    // No claim means that another instance has the window, which is a normal end with status 0.
    if (!program.window_instance) {
      append_startup_log(data_dir, "程序已在运行：已转到它的窗口");
      return 0;
    }
  }
  start_program(program, options, environment);
  switch (options.mode) {
    case LaunchMode::kSmokeTest:
    case LaunchMode::kStabilityTest:
      return run_self_test(program, options, environment);
    case LaunchMode::kServe:
      return run_serve_mode(program);
    case LaunchMode::kWindow:
    case LaunchMode::kHelp:  // answered before the start
    case LaunchMode::kVersion:
    case LaunchMode::kUnknownOption:
      break;
  }
  return run_window(program, environment);
}

// The top-level failure handler.
int report_failed_start(const std::exception& error, const std::vector<std::string>& args,
                        const EnvironmentReader& environment) {
  // The bare file name remains in the message when the data folder cannot be resolved.
  fs::path log_path = kStartupLogName;
  try {
    // Resolved anew, since the start may have failed before Program had its folder.
    fs::path data_dir = resolve_data_folder(environment);
    log_path = data_dir / kStartupLogName;
    append_startup_log(data_dir, "启动器异常：\n" + error_report(error));
  } catch (const std::exception&) {
    // No data folder: the entry cannot be written.
  }
  // A box waits for somebody to close it, which would hold up an unattended self-test; there the
  // status and the log entry have to do.
  if (!is_self_test_invocation(args)) {
    show_startup_error(std::string("启动失败：") + error.what() + "\n\n详细原因已写入：" +
                       log_path.string());
  }
  return 1;
}

// --help, --version and an unknown option, answered before anything starts:
// no data folder, no thread, no window. The status; nothing for a command
// line that starts the program.
std::optional<int> answer_without_starting(const std::vector<std::string>& args) {
  // A stability test's count may fail the start: that is the start's to report.
  if (args.empty() || args[0] == "--stability-test") return std::nullopt;
  // The stability test has returned above because its count can make this call throw, and
  // launcher_main() calls this function outside its try block.
  LaunchOptions options = parse_command_line(args);
  switch (options.mode) {
    case LaunchMode::kHelp:
      std::cout << usage_text();
      return 0;
    case LaunchMode::kVersion:
      std::cout << APP_NAME << " " << PRODUCT_VERSION << "\n";
      return 0;
    case LaunchMode::kUnknownOption:
      std::cerr << "未知选项：" << options.unknown_option << "\n\n" << usage_text();
      // Status 2 tells a mistyped option from a failed start, which gives 1.
      return 2;
    default:
      return std::nullopt;
  }
}

}  // namespace

// Probes the chart page until it answers. An IoError counts as not listening yet, and its text is
// kept for the time-out message; an error in the record ends the wait at once.
void wait_until_ready(int port, const std::string& token, const StartupErrorRecord& errors,
                      std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string last_error;
  // The deadline is checked between probes only: one begun just before it can take its 1500 ms and
  // the 150 ms pause, so the time-out may come about 1.65 s late.
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto error = errors.first()) throw StartupError("K 线本地服务未能启动：" + *error);
    try {
      LoopbackReply reply = loopback_get(port, "/kline?local_session=" + token, {}, kProbeTimeout);
      // A redirect such as 302 counts as ready; 404 or 500 does not.
      if (reply.status >= 200 && reply.status <= 399) return;
    } catch (const IoError& error) {
      last_error = error.what();
      std::this_thread::sleep_for(kProbePause);
    }
  }
  throw StartupError("K 线本地服务启动超时：" + last_error);
}

// The first argument alone chooses the mode, and surplus arguments are ignored. A self-test option
// without its result file matches no branch and leaves the default options, as does a first
// argument without a leading dash.
LaunchOptions parse_command_line(const std::vector<std::string>& args) {
  LaunchOptions options;
  if (args.size() >= 2 && args[0] == "--smoke-test") {
    options.mode = LaunchMode::kSmokeTest;
    options.output = expand_user(args[1]);
  } else if (args.size() >= 2 && args[0] == "--stability-test") {
    options.mode = LaunchMode::kStabilityTest;
    options.output = expand_user(args[1]);
    if (args.size() >= 3) {
      auto cycles = parse_integer(args[2]);
      if (!cycles) throw ValidationError("稳定性测试的循环次数必须是整数：" + args[2]);
      // 250000 becomes 100000 and -7 becomes -1. The clamp works on long long, so the value fits
      // before it is narrowed to int.
      options.cycles = static_cast<int>(std::clamp<long long>(*cycles, -1, 100000));
    }
  } else if (!args.empty() && args[0] == "--serve") {
    options.mode = LaunchMode::kServe;
  } else if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    options.mode = LaunchMode::kHelp;
  } else if (!args.empty() && args[0] == "--version") {
    options.mode = LaunchMode::kVersion;
  } else if (!args.empty() && args[0].starts_with("-") && args[0] != "--smoke-test" &&
             args[0] != "--stability-test") {
    options.mode = LaunchMode::kUnknownOption;
    options.unknown_option = args[0];
  }
  return options;
}

// The 30 cycles are named as plain text here; keep them in step with the default of
// LaunchOptions::cycles, which applies when no count is given.
std::string usage_text() {
  return "用法：corvanel [选项]\n"
         "\n"
         "不带选项时打开看盘窗口。\n"
         "\n"
         "选项：\n"
         "  --serve                            不打开窗口，在标准输出打印看盘地址并提供服务，\n"
         "                                     直到收到 SIGINT 或 SIGTERM\n"
         "  --smoke-test 结果文件              运行冒烟自检，结果写入该文件\n"
         "  --stability-test 结果文件 [次数]   运行稳定性自检，默认循环 30 次\n"
         "  -h, --help                         显示本帮助后退出\n"
         "  --version                          显示版本后退出\n";
}

fs::path resolve_data_folder(const EnvironmentReader& environment) {
  fs::path base;
  // Asked first on every platform, so setting it moves the data folder on Linux too; an empty
  // value counts as unset.
  auto local = environment("LOCALAPPDATA");
  if (local && !local->empty()) {
    base = utf8_path(*local);
  } else {
#ifdef _WIN32
    base = local_app_data_folder();
#else
    auto xdg = environment("XDG_DATA_HOME");
    // With XDG_DATA_HOME set to /data the result is /data/VexorKline; unset or empty, it is
    // .local/share/VexorKline in the home folder.
    base = xdg && !xdg->empty() ? fs::path(*xdg) : home_folder() / ".local" / "share";
#endif
  }
  fs::path folder = base / "VexorKline";
  // An existing folder is fine; one that cannot be created throws, which is why
  // report_failed_start() resolves it inside a try block.
  fs::create_directories(folder);
  return folder;
}

bool inspect_shortcuts_enabled(const EnvironmentReader& environment, bool packaged) {
  std::string value =
      to_lower_ascii(environment_setting(environment, "VEXOR_KLINE_INSPECT").value_or(""));
  // Without a setting the build decides: on when it is not packaged, off when it is. A setting
  // overrides that both ways, in any letter case: "TRUE" turns the shortcuts on, while "0" or an
  // unknown word turns them off.
  if (value.empty()) return !packaged;
  return value == "1" || value == "on" || value == "yes" || value == "true";
}

int pick_free_port() {
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  ip::tcp::acceptor socket(io);
  boost::system::error_code error;
  socket.open(ip::tcp::v4(), error);
  // Port 0 lets the system choose a free port on the loopback address, and local_endpoint() tells
  // which. The acceptor closes on return, leaving the number for the server to bind.
  if (!error) socket.bind(ip::tcp::endpoint(ip::address_v4::loopback(), 0), error);
  // Asked only when no error is set, because a successful call would clear the earlier error and
  // hide it from the check below.
  ip::tcp::endpoint bound = error ? ip::tcp::endpoint() : socket.local_endpoint(error);
  if (error) throw IoError(error.value(), error.message());
  return bound.port();
}

int launcher_main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Every command line that writes to the terminal (serve mode, the
  // self-tests, --help, --version, an unknown option) starts with "-".
  if (!args.empty() && args[0].starts_with("-")) attach_parent_console();
  int status;
  if (std::optional<int> answered = answer_without_starting(args)) {
    status = *answered;
  } else {
    // The program's parts live until the process ends: detached request
    // threads may still be using them, and they end with the process.
    auto* program = new Program;
    // Resources first: a failed start shows its box through the window module.
    program->resources = locate_resources(current_executable());
    use_window_module_folder(program->resources.module_dir);
    try {
      status = run(*program, args, process_environment);
    } catch (const std::exception& error) {
      // Only exceptions derived from std::exception become a reported failure here.
      status = report_failed_start(error, args, process_environment);
    }
  }
  // _Exit() runs no destructors or exit handlers and need not flush anything, so the streams are
  // emptied by hand first. In return nothing is torn down under threads that are still running.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace corvanel
