// Requests per second for the web folder's three files, the real ones of
// build/kline_web, from the program in serve mode (behind its session gate)
// and, when it is installed, from nginx on the same files in the same run:
// with 1, 8 and 64 clients, each request a whole connection (connect, GET
// with "Connection: close", read the whole reply, close). The two servers
// take turns in three rounds, so that both see the machine's load alike;
// the run ends with the mean rate of each and their ratio for each file and
// client count.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/files.h"
#include "core/text.h"
#include "server/kline_server.h"
#include "server/local_session_gate.h"
#include "testing/loopback_client.h"
#include "testing/subprocess.h"
#include "testing/temporary_folder.h"

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using corvanel::utf8_path;
using corvanel::testing::Subprocess;

const fs::path kNginx = "/usr/sbin/nginx";

fs::path web_dir() {
  return corvanel::testing::build_dir() / "kline_web";
}

struct WebFile {
  std::string name;         // in the table
  const char* file;         // in the web folder
  std::string route;        // the program's path for it
  std::string nginx_route;  // an ASCII path that nginx maps to the file
  const char* type;         // its content type
};

std::vector<WebFile> web_files() {
  std::vector<WebFile> files = {
      {"chart page", corvanel::kChartPageFile, "/kline", "/page", "text/html"},
      {"chart library", corvanel::kChartLibraryFile, corvanel::kChartLibraryRoute, "/library",
       "text/javascript"},
      {"guide", corvanel::kDeepSeekGuideFile, "/help/deepseek-api-key", "/guide",
       "application/pdf"},
  };
  return files;
}

int free_port() {
  auto server = corvanel::build_server(0, nullptr, web_dir());
  return server->port();  // released when the server goes
}

// A server under test: its port and the header lines its requests carry.
struct Target {
  int port = 0;
  std::string extra;
};

// The program in serve mode.
class Program {
 public:
  Program()
      : process_(corvanel::testing::program_path(), {"--serve"},
                 {{"LOCALAPPDATA", data_.path().string()},
                  {"VEXOR_TREND_REFERENCE", (data_.path() / "none.json").string()}}) {
    std::optional<std::string> url = process_.read_line(20s);
    if (!url) return;
    size_t host = url->find("127.0.0.1:") + 10;
    target_.port = std::stoi(url->substr(host));
    target_.extra = std::string("Cookie: ") + corvanel::COOKIE_NAME + "=" +
                    url->substr(url->find("local_session=") + 14) + "\r\n";
  }
  ~Program() {
    process_.signal(SIGTERM);
    process_.wait(10s);
  }
  const Target& target() const { return target_; }

 private:
  corvanel::testing::TempFolder data_;
  Subprocess process_;
  Target target_;
};

// nginx in a prefix of its own, on a loopback port, serving the web folder.
// One exact location per web file, each an alias of the file itself.
std::string locations() {
  std::string out;
  for (const WebFile& file : web_files()) {
    out += "    location = " + file.nginx_route + " { default_type " + file.type + "; alias " +
           (web_dir() / utf8_path(file.file)).string() + "; }\n";
  }
  return out;
}

class Nginx {
 public:
  Nginx() {
    std::error_code ec;
    if (!fs::exists(kNginx, ec)) return;
    fs::permissions(prefix_.path(), fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
    int port = free_port();
    std::ofstream(prefix_.path() / "nginx.conf") << "worker_processes auto;\n"
                                                    "pid nginx.pid;\n"
                                                    "error_log error.log;\n"
                                                    "events { worker_connections 4096; }\n"
                                                    "http {\n"
                                                    "  access_log off;\n"
                                                    "  sendfile on;\n"
                                                    "  server {\n"
                                                    "    listen 127.0.0.1:"
                                                 << port << ";\n"
                                                 << locations() << "  }\n}\n";
    process_ = std::make_unique<Subprocess>(
        kNginx, std::vector<std::string>{"-p", prefix_.path().string() + "/", "-c", "nginx.conf",
                                         "-e", "error.log", "-g", "daemon off;"});
    bool up = corvanel::testing::wait_until(
        [&] {
          try {
            ::close(corvanel::testing::connect_loopback(port));
            return true;
          } catch (const std::exception&) {
            return false;
          }
        },
        10s);
    if (up) target_.port = port;
  }
  ~Nginx() {
    if (!process_) return;
    process_->signal(SIGQUIT);
    process_->wait(10s);
  }
  const Target& target() const { return target_; }

 private:
  corvanel::testing::TempFolder prefix_;
  std::unique_ptr<Subprocess> process_;
  Target target_;
};

void fetch(benchmark::State& state, const Target* target, std::string path, size_t size) {
  if (target->port == 0) return state.SkipWithError("the server did not start");
  std::string request = "GET " + path +
                        " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(target->port) + "\r\n" +
                        target->extra + "Connection: close\r\n\r\n";
  for (auto _ : state) {
    std::string reply = corvanel::testing::round_trip(target->port, request);
    if (reply.compare(0, 12, "HTTP/1.1 200") != 0 && reply.compare(0, 12, "HTTP/1.0 200") != 0) {
      return state.SkipWithError("no 200 reply");
    }
    if (reply.size() < size) return state.SkipWithError("the reply is short");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// Keeps every run's requests per second for the closing table.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto found = run.counters.find("items_per_second");
      if (!run.error_occurred && found != run.counters.end()) {
        rates[run.benchmark_name()].push_back(found->second.value);
      }
    }
  }
  double mean(const std::string& name) {
    const std::vector<double>& found = rates[name];
    double sum = 0;
    for (double rate : found) sum += rate;
    return found.empty() ? 0 : sum / found.size();
  }
  std::map<std::string, std::vector<double>> rates;
};

std::string run_name(const std::string& server, const std::string& file, int clients) {
  return server + "/" + file + "/min_time:0.400/real_time/threads:" + std::to_string(clients);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Program program;
  Nginx nginx;
  const int kClients[] = {1, 8, 64};
  constexpr int kRounds = 3;
  std::vector<WebFile> files = web_files();
  for (const WebFile& file : files) {
    std::error_code ec;
    size_t size = fs::file_size(web_dir() / utf8_path(file.file), ec);
    for (int clients : kClients) {
      for (int round = 0; round < kRounds; ++round) {
        benchmark::RegisterBenchmark(("corvanel/" + file.name).c_str(), fetch, &program.target(),
                                     file.route, size)
            ->Threads(clients)
            ->MinTime(0.4)
            ->UseRealTime();
        if (nginx.target().port == 0) continue;
        benchmark::RegisterBenchmark(("nginx/" + file.name).c_str(), fetch, &nginx.target(),
                                     file.nginx_route, size)
            ->Threads(clients)
            ->MinTime(0.4)
            ->UseRealTime();
      }
    }
  }
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();

  if (nginx.target().port == 0) {
    std::cout << "\nnginx is not installed: no ratio\n";
    return 0;
  }
  std::cout << "\nrequests per second, the program against nginx on the same files (mean of "
            << kRounds << " rounds)\n";
  for (const WebFile& file : files) {
    for (int clients : kClients) {
      double ours = recorder.mean(run_name("corvanel", file.name, clients));
      double theirs = recorder.mean(run_name("nginx", file.name, clients));
      std::printf("%-14s %3d clients: %9.0f vs %9.0f  ratio %.2f\n", file.name.c_str(), clients,
                  ours, theirs, theirs > 0 ? ours / theirs : 0.0);
    }
  }
  return 0;
}
