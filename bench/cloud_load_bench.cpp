// The server under a cloud that drips (one byte every 0.4 s): how long a
// route that needs no cloud takes while 32 requests wait on the cloud,
// beside the same route without that load in the same run; and how long the
// program takes from SIGTERM to its end with those requests in flight.
//
// A plain program: the figures are percentiles over many requests, not a
// loop of one operation.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "market/cloud_market_gateway.h"
#include "server/kline_server.h"
#include "server/kline_server_connections.h"
#include "shell/loopback_http.h"
#include "testing/loopback_client.h"
#include "testing/stub_server.h"
#include "testing/subprocess.h"
#include "testing/temporary_folder.h"
#include "testing/web_folder.h"

namespace corvanel {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kWaitingRequests = 32;
// With 2,000 samples the p99 is the value at sorted index 1980, so 19 samples lie above it and a
// single outlier does not decide it.
constexpr int kSamples = 2000;

// The reply's JSON body is 40 bytes, so at one byte per 400 ms the body alone takes about 16 s,
// which keeps a request in flight while the measurements run.
testing::StubServer dripping_cloud() {
  return testing::StubServer(testing::dripping(
      testing::http_reply(200, R"({"api_version":"v1","data":{"items":[]}})"), 400ms));
}

// Takes a copy, so sorting leaves the caller's samples in order. The index is fraction * size
// rounded down and capped at the last element: 0.5 of 2,000 samples reads index 1000. The samples
// must not be empty, as there is then no element to read.
double percentile(std::vector<double> samples, double fraction) {
  std::sort(samples.begin(), samples.end());
  size_t at = std::min(samples.size() - 1, static_cast<size_t>(fraction * samples.size()));
  return samples[at];
}

// Milliseconds of each of kSamples GET requests of `target`, one after the other.
std::vector<double> request_times(int port, const std::string& request) {
  std::vector<double> times;
  for (int i = 0; i < kSamples; ++i) {
    auto start = Clock::now();
    std::string reply = testing::round_trip(port, request);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // Checked after the clock has stopped, so it adds nothing to the figure. Searching back from
    // position 0 can match only at the start of the reply. One bad reply ends the program, since
    // its time would distort the percentiles.
    if (reply.rfind("HTTP/1.0 200", 0) != 0) {
      std::fprintf(stderr, "unexpected reply: %.60s\n", reply.c_str());
      std::exit(1);
    }
  }
  return times;
}

// `count` K-line requests for distinct securities, left waiting.
std::vector<testing::SocketHandle> wait_on_cloud(int port, int count, const std::string& extra) {
  // The caller owns the returned sockets and must close them. The codes run upward from 600000, so
  // 32 requests end at 600031. `extra` holds whole header lines, each with its own CRLF, because
  // the CRLF added after it ends the head.
  std::vector<testing::SocketHandle> sockets;
  for (int i = 0; i < count; ++i) {
    sockets.push_back(testing::connect_loopback(port, 120));
    testing::send_all(sockets.back(), "GET /api/chart/kline?code=" + std::to_string(600000 + i) +
                                          " HTTP/1.0\r\n" + extra + "\r\n");
  }
  return sockets;
}

void ai_config_under_load() {
  testing::StubServer cloud = dripping_cloud();
  testing::WebFolder web;
  testing::TempFolder cache;
  CloudMarketGateway gateway(cloud.url(), cache.path(), [] { return std::nullopt; });
  auto server = build_server(0, &gateway, web.path());
  std::thread serving([&] { server->serve_forever(50ms); });
  const std::string request = "GET /api/client/ai-config HTTP/1.0\r\n\r\n";

  // These times are dropped, so first-use costs do not count against the idle figures.
  request_times(server->port(), request);  // warm up
  std::vector<double> idle = request_times(server->port(), request);
  auto waiting = wait_on_cloud(server->port(), kWaitingRequests, "");
  // No more exchanges than kCloudThreads are expected to reach the cloud at once, so waiting for
  // all 32 could run into the timeout when that limit is lower.
  size_t asking = std::min<size_t>(kWaitingRequests, kCloudThreads);
  testing::wait_until([&] { return cloud.requests().size() >= asking; }, 20s);
  std::vector<double> loaded = request_times(server->port(), request);

  std::printf("GET /api/client/ai-config, %d requests each, one after the other:\n", kSamples);
  std::printf("  no cloud load:                      p50 %.3f ms  p99 %.3f ms\n",
              percentile(idle, 0.5), percentile(idle, 0.99));
  std::printf("  %d requests waiting on the cloud:   p50 %.3f ms  p99 %.3f ms\n", kWaitingRequests,
              percentile(loaded, 0.5), percentile(loaded, 0.99));
  std::printf("  p99 ratio loaded / no load:          %.2f\n",
              percentile(loaded, 0.99) / percentile(idle, 0.99));
  std::printf("  cloud exchanges in progress:         %zu\n", cloud.requests().size());

  // The time covers the join as well, so it ends when serve_forever has returned. The join is also
  // needed before `serving` is destroyed, since destroying a joinable thread terminates the
  // program.
  auto start = Clock::now();
  server->shutdown();
  server->close();
  serving.join();
  std::printf("  server shutdown with them in flight: %.0f ms\n",
              std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  // Closed only after the timing, so the server shuts down with its clients still connected.
  for (testing::SocketHandle fd : waiting) testing::close_socket(fd);
}

// The real program in serve mode: SIGTERM while 32 requests wait on the cloud.
double sigterm_to_exit_ms() {
  testing::StubServer cloud = dripping_cloud();
  testing::TempFolder data;
  testing::Subprocess program(testing::program_path(), {"--serve"},
                              {{"LOCALAPPDATA", data.path().string()},
                               {"DISPLAY", ""},
                               {"VEXOR_KLINE_CLOUD_API", cloud.url()}});
  std::optional<std::string> line = program.read_line(30s);
  // The match refers to the characters of `line`, which must stay unchanged while match[1], the
  // port, and match[2], the session value, are in use.
  std::smatch match;
  if (!line ||
      !std::regex_match(*line, match,
                        std::regex(R"(http://127\.0\.0\.1:(\d+)/kline\?local_session=(.+))"))) {
    std::fprintf(stderr, "the program did not start\n");
    std::exit(1);
  }
  int port = std::stoi(match[1]);
  LoopbackReply page = loopback_get(port, "/kline?local_session=" + match[2].str(), {}, 5s);
  std::string cookie = page.header("Set-Cookie").value_or("");
  // Keeps the name=value pair and drops the attributes: "a=b; Path=/" becomes "a=b". Without a
  // semicolon the whole text stays.
  cookie = cookie.substr(0, cookie.find(';'));
  auto waiting =
      wait_on_cloud(port, kWaitingRequests,
                    "Host: 127.0.0.1:" + match[1].str() + "\r\nCookie: " + cookie + "\r\n");
  size_t asking = std::min<size_t>(kWaitingRequests, kCloudThreads);
  testing::wait_until([&] { return cloud.requests().size() >= asking; }, 20s);
  auto start = Clock::now();
  program.signal(SIGTERM);
  std::optional<int> status = program.wait(60s);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  for (testing::SocketHandle fd : waiting) testing::close_socket(fd);
  // An empty status also differs from 0, so a program without an exit status after the wait fails
  // here too and is printed as -1.
  if (status != 0) {
    std::fprintf(stderr, "the program ended with %d\n", status.value_or(-1));
    std::exit(1);
  }
  return ms;
}

}  // namespace
}  // namespace corvanel

int main() {
  corvanel::ai_config_under_load();
  std::vector<double> times;
  // Each run starts its own cloud, data folder and program, so nothing carries over between runs.
  // After sorting, index 2 of the five is the median and index 4 the maximum; a different number
  // of runs needs other indexes.
  for (int i = 0; i < 5; ++i) times.push_back(corvanel::sigterm_to_exit_ms());
  std::sort(times.begin(), times.end());
  std::printf(
      "corvanel --serve, SIGTERM to exit with %d requests waiting on the cloud "
      "(5 runs): median %.0f ms, max %.0f ms\n",
      corvanel::kWaitingRequests, times[2], times[4]);
  return 0;
}
