// The program in serve mode under 5,000 idle connections: how long a gated
// request takes to be answered (403 without the cookie), how many threads the
// program runs and how much memory it holds. The anchor is the same request
// with no idle connection, measured in the same run.
//
// Idle connections are half silent and half the start of a head that never
// ends. The server keeps at most its cap of them open and closes the oldest
// beyond it; the held descriptors are printed too.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "testing/loopback_client.h"
#include "testing/subprocess.h"
#include "testing/temporary_folder.h"

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using corvanel::testing::Subprocess;

constexpr int kIdleConnections = 5000;

void raise_descriptor_limit(rlim_t needed) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= needed) return;
  limit.rlim_cur = std::min(needed, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The program in serve mode, with its chart URL's port.
struct Program {
  corvanel::testing::TempFolder data;
  Subprocess process{corvanel::testing::program_path(),
                     {"--serve"},
                     {{"LOCALAPPDATA", data.path().string()},
                      {"VEXOR_TREND_REFERENCE", (data.path() / "none.json").string()}}};
  int port = 0;

  Program() {
    std::optional<std::string> url = process.read_line(20s);
    if (!url) return;
    size_t colon = url->find(':', url->find("127.0.0.1"));
    port = std::stoi(url->substr(colon + 1));
  }
  ~Program() {
    process.signal(SIGTERM);
    process.wait(10s);
  }

  long status_field(const std::string& name) const {
    std::ifstream status("/proc/" + std::to_string(process.pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
    }
    return -1;
  }
  long descriptors() const {
    long count = 0;
    for ([[maybe_unused]] const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(process.pid()) + "/fd")) {
      ++count;
    }
    return count;
  }
};

Program& program() {
  static Program* instance = new Program();  // lives until the process ends
  return *instance;
}

std::vector<int> open_idle(int port, int count) {
  std::vector<int> fds;
  fds.reserve(count);
  for (int i = 0; i < count; ++i) {
    fds.push_back(corvanel::testing::connect_loopback(port));
    if (i % 2) corvanel::testing::send_all(fds.back(), "GET /kline HTTP/1.0\r\nX-Slow: ");
  }
  return fds;
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(fraction * (values.size() - 1))];
}

double anchor_p50_ms = 0;

void BM_GatedRequest(benchmark::State& state) {
  Program& running = program();
  if (running.port == 0) return state.SkipWithError("the program did not start");
  long threads_before = running.status_field("Threads");
  std::vector<int> idle = open_idle(running.port, static_cast<int>(state.range(0)));
  // Measured once the server has taken them all from its backlog.
  for (long held = -1; held != running.descriptors();) {
    held = running.descriptors();
    std::this_thread::sleep_for(100ms);
  }
  std::string request =
      "GET /api/client/data-status HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(running.port) +
      "\r\n\r\n";
  std::vector<double> samples;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::string reply = corvanel::testing::round_trip(running.port, request);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1e3);
    if (!reply.starts_with("HTTP/1.0 403 ")) return state.SkipWithError("no 403 reply");
  }
  double p50 = percentile(samples, 0.5);
  if (state.range(0) == 0) anchor_p50_ms = p50;
  state.counters["p50_ms"] = p50;
  state.counters["p99_ms"] = percentile(samples, 0.99);
  state.counters["max_ms"] = percentile(samples, 1.0);
  if (anchor_p50_ms > 0) state.counters["vs_anchor"] = p50 / anchor_p50_ms;
  state.counters["threads_before"] = static_cast<double>(threads_before);
  state.counters["threads"] = static_cast<double>(running.status_field("Threads"));
  state.counters["rss_MB"] = running.status_field("VmRSS") / 1024.0;
  state.counters["held_fds"] = static_cast<double>(running.descriptors());
  for (int fd : idle) ::close(fd);
}
BENCHMARK(BM_GatedRequest)
    ->Arg(0)
    ->Arg(kIdleConnections)
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  raise_descriptor_limit(kIdleConnections + 256);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
