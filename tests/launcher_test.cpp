// The launcher as a real process: serve mode, failed starts, the window.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/files.h"
#include "shell/desktop_launcher.h"
#include "shell/loopback_http.h"
#include "testing/loopback_client.h"
#include "testing/stub_server.h"
#include "testing/subprocess.h"
#include "testing/temporary_folder.h"
#include "testing/virtual_display.h"

namespace corvanel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Subprocess;
using testing::TempFolder;

// A log that does not exist yet reads as an empty string, so a polling caller can ask before the
// launcher has written its first line.
std::string startup_log(const fs::path& local_app_data) {
  return read_file(local_app_data / "VexorKline" / "startup.log").value_or("");
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(Launcher, ServeModePrintsTheChartUrlAndStopsOnSigterm) {
  TempFolder data;
  // LOCALAPPDATA puts the log in the temporary folder where startup_log looks for it; the empty
  // DISPLAY makes serve mode prove that it needs no screen.
  Subprocess program(testing::program_path(), {"--serve"},
                     {{"LOCALAPPDATA", data.path().string()}, {"DISPLAY", ""}});
  auto line = program.read_line(20s);
  ASSERT_TRUE(line);
  std::smatch match;
  // regex_match must cover the whole line, so extra text around the address fails. Group 1 is the
  // port and group 2 the session token; both are used below.
  ASSERT_TRUE(std::regex_match(
      *line, match,
      std::regex(R"(http://127\.0\.0\.1:(\d+)/kline\?local_session=([A-Za-z0-9_-]{43}))")));
  int port = std::stoi(match[1]);
  LoopbackReply page = loopback_get(port, "/kline?local_session=" + match[2].str(), {}, 5s);
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.header("Set-Cookie"));
  EXPECT_EQ(loopback_get(port, "/kline", {}, 5s).status, 403);  // no cookie, no token
  // The development run's trend reference, loaded in the background at start.
  EXPECT_TRUE(testing::wait_until(
      [&] { return count(startup_log(data.path()), "本地趋势参考库已就绪：") == 1; }, 30s))
      << startup_log(data.path());

  program.signal(SIGTERM);
  // Status 0 means the program handled SIGTERM and returned by itself; the log is read after this
  // point, when nothing more can be added.
  EXPECT_EQ(program.wait(10s), 0);
  // An exception, not an HTTP status, is expected here: the port must no longer accept
  // connections.
  EXPECT_THROW(loopback_get(port, "/kline", {}, 1s), IoError);
  std::string log = startup_log(data.path());
  EXPECT_EQ(count(log, "本地行情服务已就绪：127.0.0.1:" + match[1].str()), 1u) << log;
  EXPECT_EQ(log.find(match[2].str()), std::string::npos) << "the token is never logged";
}

// Serve mode while the cloud sends one byte every 0.4 s: SIGTERM cancels the
// requests waiting on it and the program ends within seconds.
TEST(Launcher, SigtermEndsServeModeWhileRequestsWaitOnASlowCloud) {
  testing::StubServer cloud(testing::dripping(
      testing::http_reply(200, R"({"api_version":"v1","data":{"items":[]}})"), 400ms));
  TempFolder data;
  Subprocess program(testing::program_path(), {"--serve"},
                     {{"LOCALAPPDATA", data.path().string()},
                      {"DISPLAY", ""},
                      {"VEXOR_KLINE_CLOUD_API", cloud.url()}});
  auto line = program.read_line(20s);
  ASSERT_TRUE(line);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      *line, match, std::regex(R"(http://127\.0\.0\.1:(\d+)/kline\?local_session=(.+))")));
  int port = std::stoi(match[1]);
  LoopbackReply page = loopback_get(port, "/kline?local_session=" + match[2].str(), {}, 5s);
  std::string cookie = page.header("Set-Cookie").value_or("");
  cookie = cookie.substr(0, cookie.find(';'));
  std::vector<testing::SocketHandle> waiting;
  for (int i = 0; i < 10; ++i) {
    waiting.push_back(testing::connect_loopback(port));
    testing::send_all(waiting.back(), "GET /api/chart/kline?code=" + std::to_string(600000 + i) +
                                          " HTTP/1.0\r\nHost: 127.0.0.1:" + match[1].str() +
                                          "\r\nCookie: " + cookie + "\r\n\r\n");
  }
  ASSERT_TRUE(testing::wait_until([&] { return cloud.requests().size() == 10; }, 20s));

  auto start = std::chrono::steady_clock::now();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  for (testing::SocketHandle fd : waiting) testing::close_socket(fd);
}

// --help and --version answer, an unknown option is refused with the usage,
// and none of them makes the data folder or starts anything.
TEST(Launcher, HelpVersionAndUnknownOptionsStartNothing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // the start of standard output
    std::string err;  // the start of standard error
  };
  const Case cases[] = {
      {{"--help"}, 0, "用法：corvanel [选项]", ""},
      {{"-h"}, 0, "用法：corvanel [选项]", ""},
      {{"--version"}, 0, std::string("Corvanel ") + CORVANEL_VERSION, ""},
      {{"--bogus"}, 2, "", "未知选项：--bogus\n\n用法：corvanel [选项]"},
      {{"-x", "--serve"}, 2, "", "未知选项：-x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    TempFolder data;
    Subprocess program(testing::program_path(), c.args,
                       {{"LOCALAPPDATA", (data.path() / "local").string()}, {"DISPLAY", ""}});
    std::string out;
    while (auto line = program.read_line(10s)) out += *line + "\n";
    EXPECT_EQ(program.wait(10s), c.status);
    EXPECT_TRUE(out.starts_with(c.out)) << out;
    EXPECT_EQ(out.empty(), c.out.empty()) << out;
    std::string err = program.stderr_text();
    EXPECT_TRUE(err.starts_with(c.err)) << err;
    EXPECT_EQ(err.empty(), c.err.empty()) << err;
    EXPECT_FALSE(fs::exists(data.path() / "local")) << "no data folder";
  }
}

// A packaged layout whose resource folder has no web folder.
fs::path packaged_copy_without_web(const fs::path& root) {
  fs::create_directories(root / "resources");
  fs::copy_file(testing::program_path(), root / "corvanel");
  // This replaces the copied mode with read, write and execute for the owner alone, so the copy
  // can be started.
  fs::permissions(root / "corvanel", fs::perms::owner_all);
  return root / "corvanel";
}

TEST(Launcher, FailedStartLogsAndShowsTheErrorOnlyOutsideSelfTests) {
  TempFolder folder;
  fs::path program_path = packaged_copy_without_web(folder.path() / "app");
  struct Case {
    std::vector<std::string> args;
    bool box_expected;
  };
  const Case cases[] = {
      {{"--smoke-test", (folder.path() / "r.json").string()}, false},
      {{"--stability-test", (folder.path() / "r.json").string(), "3"}, false},
      {{"--smoke-test"}, false},  // the flag alone opens the window, but still no box
      {{}, true},
  };
  for (const Case& c : cases) {
    // Each case gets its own data folder; with a shared one the log would gather entries from
    // earlier cases and the count of 1 would fail.
    TempFolder data;
    // Both display variables are emptied so that a run on a desktop machine cannot reach the real
    // screen.
    Subprocess program(
        program_path, c.args,
        {{"LOCALAPPDATA", data.path().string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    ASSERT_EQ(program.wait(20s), 1);
    std::string log = startup_log(data.path());
    EXPECT_EQ(count(log, "启动器异常：\n"), 1u) << log;
    EXPECT_NE(log.find("未找到 K 线网页资源目录：" +
                       (folder.path() / "app" / "resources" / "kline_web").string()),
              std::string::npos)
        << log;
    // Without a display the box's text goes to standard error.
    std::string errors = program.stderr_text();
    // Comparing two booleans checks both directions: the text must be present for the case without
    // arguments and absent for the self-test flags.
    EXPECT_EQ(errors.find("启动失败：未找到 K 线网页资源目录：") != std::string::npos,
              c.box_expected)
        << errors;
    if (c.box_expected) {
      EXPECT_NE(
          errors.find("详细原因已写入：" + (data.path() / "VexorKline" / "startup.log").string()),
          std::string::npos);
    }
    // The result path is shared by the cases, so a file written by one of them would also show up
    // in the later checks.
    EXPECT_FALSE(fs::exists(folder.path() / "r.json"));
  }
}

TEST(Launcher, StabilityCycleCountMustBeAnInteger) {
  TempFolder data;
  // The "out" folder is not created here.
  fs::path result = data.path() / "out" / "r.json";
  Subprocess program(testing::program_path(), {"--stability-test", result.string(), "ten"},
                     {{"LOCALAPPDATA", data.path().string()}, {"DISPLAY", ""}});
  EXPECT_EQ(program.wait(20s), 1);
  EXPECT_EQ(count(startup_log(data.path()), "启动器异常：\n"), 1u);
  EXPECT_FALSE(fs::exists(result));
  // This is a self-test run, so the error belongs in the log alone and standard error stays empty.
  EXPECT_EQ(program.stderr_text(), "");
}

TEST(Launcher, DataFolderThatCannotBeCreatedStopsTheStart) {
  TempFolder data;
  std::ofstream(data.path() / "file") << "x";  // a file where a folder must go
  // The result path lies in the real folder, not below the blocking file, so its absence shows
  // that the self-test never got as far as writing.
  fs::path result = data.path() / "r.json";
  Subprocess program(testing::program_path(), {"--smoke-test", result.string()},
                     {{"LOCALAPPDATA", (data.path() / "file").string()}, {"DISPLAY", ""}});
  EXPECT_EQ(program.wait(20s), 1);
  EXPECT_FALSE(fs::exists(result));
}

// A server that answers every request with `status`.
testing::StubServer fixed_status_server(int status) {
  return testing::StubServer(
      [status](const testing::ReceivedRequest&) { return testing::http_reply(status, ""); });
}

// Turns the outcome into text the test can compare: "ready" when the probe returns, else the
// StartupError message. Other exception types pass through and fail the test.
std::string probe_failure(int port, const StartupErrorRecord& errors) {
  try {
    wait_until_ready(port, "t", errors, 600ms);
  } catch (const StartupError& error) {
    return error.what();
  }
  return "ready";
}

TEST(ReadinessProbe, FailureTexts) {
  StartupErrorRecord no_errors;
  {
    testing::StubServer refusing = fixed_status_server(403);
    // Asked again at once until the limit; no error text was remembered.
    EXPECT_EQ(probe_failure(refusing.port(), no_errors), "K 线本地服务启动超时：");
    // More than ten requests within the 600 ms limit rule out a long pause between attempts.
    EXPECT_GT(refusing.requests().size(), 10u);
  }
  {
    testing::StubServer redirecting = fixed_status_server(302);
    // A redirect counts as an answer from a working server, unlike the 403 above.
    EXPECT_EQ(probe_failure(redirecting.port(), no_errors), "ready");
  }
  // Nothing listens on this port, so the last connection error is remembered and added after the
  // colon.
  EXPECT_EQ(probe_failure(pick_free_port(), no_errors),
            "K 线本地服务启动超时：[Errno 111] Connection refused");
  // A recorded startup error changes the message from a timeout to a failed start, and the first
  // record wins: "later" must not appear.
  StartupErrorRecord failed;
  failed.record("[Errno 98] Address already in use");
  failed.record("later");
  EXPECT_EQ(probe_failure(pick_free_port(), failed),
            "K 线本地服务未能启动：[Errno 98] Address already in use");
}

TEST(Launcher, ClosingTheWindowStopsTheServerAndLogsOnce) {
  if (!testing::VirtualDisplay::installed()) GTEST_SKIP() << "Xvfb is not installed";
  testing::VirtualDisplay display;
  TempFolder data;
  // With no arguments the launcher opens its window, here on the virtual display. The manifest
  // address is on the loopback interface.
  Subprocess program(testing::program_path(), {},
                     {{"LOCALAPPDATA", data.path().string()},
                      {"DISPLAY", display.name()},
                      {"WAYLAND_DISPLAY", ""},
                      {"VEXOR_KLINE_UPDATE_MANIFEST", "http://127.0.0.1:9/none.json"}});
  ASSERT_TRUE(testing::wait_until(
      [&] { return startup_log(data.path()).find("桌面窗口已创建") != std::string::npos; }, 30s))
      << startup_log(data.path()) << program.stderr_text();
  // Leaves the new window half a second before the signal, so the close does not coincide with its
  // creation.
  std::this_thread::sleep_for(500ms);
  program.signal(SIGTERM);  // closes the window as its close button would
  ASSERT_EQ(program.wait(20s), 0) << program.stderr_text();
  std::string log = startup_log(data.path());
  EXPECT_EQ(count(log, "桌面窗口已关闭"), 1u) << log;
  // Positions in the log stand for the order of events. A missing text has position npos, the
  // largest value, so the check fails if the service line is absent.
  EXPECT_LT(log.find("本地行情服务已就绪"), log.find("桌面窗口已创建，正在加载看盘界面"));
  EXPECT_LT(log.find("桌面窗口已创建"), log.find("桌面窗口已关闭"));
  // Neither a failed stop nor the five-second thread warning may appear, so the server has to end
  // in good order.
  EXPECT_EQ(log.find("停止本地服务失败"), std::string::npos) << log;
  EXPECT_EQ(log.find("警告：本地服务线程在5秒内未退出"), std::string::npos) << log;
}

// A second launch in window mode with that LOCALAPPDATA, and what follows.
void expect_handover(const fs::path& local_app_data, const std::string& display) {
  const std::map<std::string, std::string> environment = {
      {"LOCALAPPDATA", local_app_data.string()},
      {"DISPLAY", display},
      {"WAYLAND_DISPLAY", ""},
      {"VEXOR_KLINE_UPDATE_MANIFEST", "http://127.0.0.1:9/none.json"}};
  auto windows_created = [&] { return count(startup_log(local_app_data), "桌面窗口已创建"); };

  auto first = std::make_unique<Subprocess>(testing::program_path(), std::vector<std::string>{},
                                            environment);
  ASSERT_TRUE(testing::wait_until([&] { return windows_created() == 1; }, 30s))
      << startup_log(local_app_data) << first->stderr_text();
  std::smatch ready;
  std::string log = startup_log(local_app_data);
  ASSERT_TRUE(
      std::regex_search(log, ready, std::regex(R"(本地行情服务已就绪：127\.0\.0\.1:(\d+))")));
  const int port = std::stoi(ready[1]);

  for (int launch = 0; launch < 2; ++launch) {
    Subprocess second(testing::program_path(), {}, environment);
    ASSERT_EQ(second.wait(20s), 0) << second.stderr_text();
  }
  log = startup_log(local_app_data);
  EXPECT_EQ(count(log, "程序已在运行：已转到它的窗口"), 2u) << log;
  EXPECT_EQ(count(log, "本地行情服务已就绪"), 1u) << "the second launches started no server";
  EXPECT_EQ(windows_created(), 1);
  EXPECT_EQ(first->wait(0ms), std::nullopt) << "the first window program still runs";
  EXPECT_EQ(loopback_get(port, "/kline", {}, 5s).status, 403) << "and serves";
  EXPECT_EQ(log.find("桌面窗口已关闭"), std::string::npos) << log;

  // The socket that takes the requests is the user's alone.
  struct stat socket_status {};
  ASSERT_EQ(::stat((local_app_data / "VexorKline" / "window.sock").c_str(), &socket_status), 0);
  EXPECT_TRUE(S_ISSOCK(socket_status.st_mode));
  EXPECT_EQ(socket_status.st_mode & 0777, 0600u);

  {
    Subprocess serve(testing::program_path(), {"--serve"}, environment);
    EXPECT_TRUE(serve.read_line(20s)) << serve.stderr_text();
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait(10s), 0);
  }

  // Killed, the first leaves its lock file and socket behind; the next
  // launch opens a window of its own.
  first->signal(SIGKILL);
  first->wait(10s);
  first.reset();
  Subprocess next(testing::program_path(), {}, environment);
  ASSERT_TRUE(testing::wait_until([&] { return windows_created() == 2; }, 30s))
      << startup_log(local_app_data) << next.stderr_text();
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait(20s), 0) << next.stderr_text();
}

// One window per user: a second launch in window mode hands over to the
// running window program and ends with 0; the first keeps its window and
// server. Serve mode is not limited, and a window program that was killed
// leaves nothing that stops the next one. Also where the data folder lies
// too deep for a socket's address.
TEST(Launcher, SecondWindowLaunchHandsOverToTheFirst) {
  if (!testing::VirtualDisplay::installed()) GTEST_SKIP() << "Xvfb is not installed";
  testing::VirtualDisplay display;
  TempFolder data;
  for (const fs::path& local_app_data :
       {data.path() / "near", data.path() / std::string(120, 'd') / "deep"}) {
    SCOPED_TRACE(local_app_data.string());
    expect_handover(local_app_data, display.name());
  }
}

}  // namespace
}  // namespace corvanel
