// Requests per second of the local page server for its two static files,
// behind the session gate, with 1, 8 and 64 concurrent clients. Each request
// is a whole connection: connect, GET with the session cookie, read the
// whole reply, close.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "server/local_session_gate.h"
#include "testing/running_server.h"

namespace corvanel {
namespace {

const std::string kToken = "benchmarkTokenbenchmarkTokenbenchmarkToken1";

struct Setup {
  testing::WebFolder web{std::string(30 * 1024, 'p'), std::string(170 * 1024, 'j')};
  testing::RunningServer running{web.path()};
  Setup() {
    install_local_session_gate(running.server().handler_type(), kToken);
    running.start();
  }
};

Setup& setup() {
  static Setup* instance = new Setup();  // lives until the process ends
  return *instance;
}

void fetch(benchmark::State& state, const std::string& target, size_t body_size) {
  int port = setup().running.port();
  std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nCookie: " + COOKIE_NAME +
                        "=" + kToken + "\r\n\r\n";
  size_t bytes = 0;
  for (auto _ : state) {
    testing::SocketHandle fd = testing::connect_loopback(port);
    testing::send_all(fd, request);
    std::string reply = testing::receive_all(fd);
    testing::close_socket(fd);
    if (reply.compare(0, 15, "HTTP/1.0 200 OK") != 0 || reply.size() < body_size) {
      state.SkipWithError("the server did not answer 200 with the whole file");
      break;
    }
    bytes += reply.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_ChartPage(benchmark::State& state) {
  fetch(state, "/kline", 30 * 1024);
}
void BM_ChartLibrary(benchmark::State& state) {
  fetch(state, "/kline/assets_lightweight-charts.standalone.production.js", 170 * 1024);
}

BENCHMARK(BM_ChartPage)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_ChartLibrary)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

}  // namespace
}  // namespace corvanel

BENCHMARK_MAIN();
