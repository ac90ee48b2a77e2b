// The server under many idle connections and few descriptors. Each case runs
// the server in a child process of its own, so that the child's descriptor
// limit and thread count are the server's alone; this process plays the
// clients.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/startup_log.h"
#include "server/kline_server.h"
#include "server/kline_server_connections.h"
#include "server/local_session_gate.h"
#include "testing/loopback_client.h"
#include "testing/running_server.h"
#include "testing/subprocess.h"
#include "testing/web_folder.h"

namespace corvanel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kCookieLine =
    std::string("Cookie: ") + COOKIE_NAME + "=" + testing::kSessionToken + "\r\n";

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

int threads_of(const std::string& process) {
  std::ifstream status("/proc/" + process + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

int own_threads() {
  return threads_of("self");
}

void set_descriptor_limit(rlim_t soft) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = soft;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

struct Limits {
  rlim_t before_build = 0;       // the child's descriptor limit from the start; 0: unchanged
  std::size_t once_serving = 0;  // descriptors left free once it serves; 0: unchanged
};

// The gated server, serving in a forked child until this object goes.
class ServerProcess {
 public:
  ServerProcess(const fs::path& web_dir, const fs::path& data_dir, Limits limits) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pipe_fds[0]);
      serve(web_dir, data_dir, limits, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    if (::read(pipe_fds[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(pipe_fds[0]);
  }
  ~ServerProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }

  int threads() const { return threads_of(std::to_string(pid_)); }

 private:
  [[noreturn]] static void serve(const fs::path& web_dir, const fs::path& data_dir, Limits limits,
                                 int report_fd) {
    if (limits.before_build) set_descriptor_limit(limits.before_build);
    auto server = build_server(0, nullptr, web_dir);
    install_local_session_gate(server->handler_type(), testing::kSessionToken);
    server->set_error_log(
        [data_dir](const std::string& text) { append_startup_log(data_dir, text); });
    std::thread serving([&] { server->serve_forever(std::chrono::milliseconds(250)); });
    if (limits.once_serving) {
      testing::wait_until([] { return own_threads() > static_cast<int>(kServerThreads); }, 10s);
      std::this_thread::sleep_for(200ms);  // each thread has set itself up
      set_descriptor_limit(open_descriptors() + limits.once_serving);
    }
    int port = server->port();
    (void)::write(report_fd, &port, sizeof port);
    ::close(report_fd);
    serving.join();
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

// Connections that never send a whole request: half send nothing, half the
// start of a head.
std::vector<int> open_idle(int port, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    fds.push_back(testing::connect_loopback(port, 20));
    if (i % 2) testing::send_all(fds.back(), "GET /kline HTTP/1.0\r\nX-Slow: ");
  }
  return fds;
}

void close_all(const std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
}

// Whether the server has closed `fd`, without waiting.
bool closed_by_server(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

testing::Reply gated_page(int port) {
  return testing::request(port, "GET", "/kline", kCookieLine);
}

class ServerDescriptors : public ::testing::Test {
 protected:
  testing::WebFolder web_;
  testing::TempFolder data_;
};

// With a limit of 64 descriptors the cap is 32 connections: 200 idle ones
// would take every descriptor, but the oldest are closed to make room, the
// newest stay open, the page is still served and the threads stay the pool.
TEST_F(ServerDescriptors, IdleConnectionsBeyondTheCapCloseTheOldestAndServingGoesOn) {
  ServerProcess process(web_.path(), data_.path(), {.before_build = 64});
  ASSERT_NE(process.port(), 0);
  ASSERT_EQ(gated_page(process.port()).status, 200);
  // Serving began: the whole pool, the thread of serve_forever and any a
  // sanitizer adds, once they have all started.
  int threads = 0;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        int before = process.threads();
        std::this_thread::sleep_for(300ms);
        threads = process.threads();
        return threads == before && threads > static_cast<int>(kServerThreads);
      },
      10s));
  std::vector<int> idle = open_idle(process.port(), 200);

  testing::Reply reply = gated_page(process.port());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, web_.page);
  EXPECT_TRUE(testing::wait_until(
      [&] { return std::count_if(idle.begin(), idle.end(), closed_by_server) >= 200 - 32; }, 10s));
  EXPECT_TRUE(closed_by_server(idle.front()));
  EXPECT_FALSE(closed_by_server(idle.back()));
  EXPECT_EQ(process.threads(), threads);
  close_all(idle);
  EXPECT_EQ(gated_page(process.port()).status, 200);
}

// Descriptors run out below the cap while serving: accept fails with
// EMFILE, which is logged once; the server closes idle connections to make room and accepts
// again, so a request behind 40 idle connections is answered.
TEST_F(ServerDescriptors, AcceptFailuresAreLoggedOnceAndRetried) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' own checks open descriptors (a pipe to probe memory):
  // without any left they report faults that are not there.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  ServerProcess process(web_.path(), data_.path(), {.once_serving = 6});
  ASSERT_NE(process.port(), 0);
  std::vector<int> idle = open_idle(process.port(), 40);

  testing::Reply reply = gated_page(process.port());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, web_.page);
  close_all(idle);

  std::string log = read_file(data_.path() / kStartupLogName).value_or("");
  std::string entry = "本地服务暂时无法接收连接，稍后重试：[Errno 24] Too many open files";
  EXPECT_NE(log.find(entry), std::string::npos) << log;
  EXPECT_EQ(log.find(entry), log.rfind(entry)) << log;
}

// A connection that sends nothing, or a head that never ends, is closed
// once the head's deadline passes; requests are served meanwhile.
TEST_F(ServerDescriptors, AHeadThatDoesNotArriveIsClosedAtItsDeadline) {
  ServerProcess process(web_.path(), data_.path(), {});
  std::vector<int> idle = open_idle(process.port(), 2);
  EXPECT_EQ(gated_page(process.port()).status, 200);
  for (int fd : idle) {
    EXPECT_EQ(testing::receive_all(fd), "");  // ends at the server's close, not at our timeout
    EXPECT_TRUE(closed_by_server(fd));
  }
  close_all(idle);
}

}  // namespace
}  // namespace corvanel
