// Snapshots survive the program being killed at any moment: the real program
// in serve mode fetches K-lines from the sample cloud while it is killed
// (SIGKILL) again and again; then, with the cloud stopped, it serves what it
// stored.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"
#include "market/snapshot_cache.h"
#include "shell/loopback_http.h"
#include "testing/subprocess.h"
#include "testing/temporary_folder.h"

namespace corvanel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Subprocess;
using testing::TempFolder;

constexpr int kKills = 50;
// A slow build (the sanitizers) on a busy machine may need more kills before
// one lands in the middle of a write; the test goes on until one has.
constexpr int kMaxKills = 250;
constexpr int kClients = 3;
// The stamp of the bars planted in leftover temporaries: no reply may carry it.
constexpr const char* kTemporaryStamp = "2099-12-31";

struct Request {
  std::string code;
  std::string type;
  std::string page_period;
  std::string cloud_id;
  std::string cloud_period;

  std::string target() const {
    return "/api/chart/kline?code=" + code + "&type=" + type + "&period=" + page_period;
  }
};

const std::vector<Request> kRequests = {
    {"600519", "stock", "day", "XSHG:600519", "1d"},
    {"600519", "stock", "60", "XSHG:600519", "60m"},
    {"000001", "stock", "day", "XSHE:000001", "1d"},
    {"000001", "stock", "60", "XSHE:000001", "60m"},
    {"300750", "stock", "day", "XSHE:300750", "1d"},
    {"601318", "stock", "week", "XSHG:601318", "1w"},
    {"510300", "etf", "day", "XSHG:510300", "1d"},
    {"000300", "index", "day", "XSHG:000300", "1d"},
};
// Never asked for while the cloud is up, so it has no snapshot.
const Request kNeverFetched = {"688981", "stock", "day", "XSHG:688981", "1d"};

// The program in serve mode on `data`, and where its chart is served.
struct ServeMode {
  ServeMode(const fs::path& data, const std::string& cloud_url)
      : program(testing::program_path(), {"--serve"},
                {{"LOCALAPPDATA", data.string()},
                 {"VEXOR_KLINE_CLOUD_API", cloud_url},
                 {"DISPLAY", ""},
                 {"WAYLAND_DISPLAY", ""}}) {
    std::optional<std::string> line = program.read_line(60s);
    std::smatch match;
    if (!line ||
        !std::regex_match(*line, match,
                          std::regex(R"(http://127\.0\.0\.1:(\d+)/kline\?local_session=(.+))"))) {
      throw std::runtime_error("no chart URL: " + line.value_or("") + program.stderr_text());
    }
    port = std::stoi(match[1]);
    cookie = {{"Cookie", "VEXOR_KLINE_SESSION=" + match[2].str()}};
  }

  LoopbackReply get(const Request& request) const {
    return loopback_get(port, request.target(), cookie, 20s);
  }

  Subprocess program;
  int port = 0;
  std::vector<std::pair<std::string, std::string>> cookie;
};

class SnapshotKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path binary = testing::build_dir() / "bin" / "corvanel-sample-cloud";
    cloud_ = std::make_unique<Subprocess>(binary, std::vector<std::string>{"--port", "0"});
    std::optional<std::string> line = cloud_->read_line(30s);
    ASSERT_TRUE(line) << cloud_->stderr_text();
    cloud_url_ = *line;
  }

  fs::path cache_root() const { return data_.path() / "VexorKline" / "cache" / "cloud_market"; }
  fs::path snapshot_file(const Request& request) const {
    return snapshot_path(cache_root(), request.cloud_id, request.cloud_period, 500, std::nullopt);
  }

  // Every file below the snapshot folder: temporaries apart, each must read
  // back as a snapshot with bars.
  std::vector<fs::path> check_snapshot_files() const {
    std::vector<fs::path> temporaries;
    std::error_code ec;
    if (!fs::exists(cache_root(), ec)) return temporaries;
    for (const auto& entry : fs::recursive_directory_iterator(cache_root())) {
      if (!entry.is_regular_file()) continue;
      std::string name = entry.path().filename().string();
      if (name.starts_with(".pending_")) {
        temporaries.push_back(entry.path());
        continue;
      }
      std::optional<Json> snapshot = parse_json(read_file(entry.path()).value_or(""));
      EXPECT_TRUE(snapshot && snapshot->is_object() && (*snapshot)["bars"].is_array() &&
                  !(*snapshot)["bars"].empty())
          << entry.path();
    }
    return temporaries;
  }

  TempFolder data_;
  std::unique_ptr<Subprocess> cloud_;
  std::string cloud_url_;
};

// Tells when the program begins a snapshot write: a temporary file appears
// in one of the snapshot folders that exist when it is made.
class WriteWatch {
 public:
  explicit WriteWatch(const fs::path& root) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_directory()) ::inotify_add_watch(fd_, entry.path().c_str(), IN_CREATE);
    }
  }
  ~WriteWatch() { ::close(fd_); }
  WriteWatch(const WriteWatch&) = delete;
  WriteWatch& operator=(const WriteWatch&) = delete;

  // Forgets the writes begun so far, then waits until the next one begins
  // or `timeout` has passed.
  void next_write(std::chrono::milliseconds timeout) {
    while (temporary_created()) {
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd ready{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return;
      if (temporary_created()) return;
    }
  }

 private:
  // Reads the queued events; true when one of them made a temporary.
  bool temporary_created() {
    alignas(inotify_event) std::array<char, 4096> buffer;
    bool created = false;
    for (ssize_t size; (size = ::read(fd_, buffer.data(), buffer.size())) > 0;) {
      for (ssize_t at = 0; at < size;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        if (event->len > 0 && std::string_view(event->name).starts_with(".pending_")) {
          created = true;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return created;
  }

  int fd_;
};

// Asks for K-lines in a loop from a few threads until the program is gone;
// remembers every request that got a fresh answer.
class Clients {
 public:
  Clients(const ServeMode& serve, unsigned seed) {
    for (int i = 0; i < kClients; ++i) {
      threads_.emplace_back([this, &serve, seed, i] { ask(serve, seed + i); });
    }
  }
  ~Clients() { join(); }

  void join() {
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  bool answered() const { return answers_.load() > 0; }
  std::set<size_t> fresh() const {
    std::lock_guard lock(mutex_);
    return fresh_;
  }
  std::vector<std::string> faults() const {
    std::lock_guard lock(mutex_);
    return faults_;
  }

 private:
  void ask(const ServeMode& serve, unsigned seed) {
    std::mt19937 random(seed);
    for (;;) {
      size_t index = random() % kRequests.size();
      LoopbackReply reply;
      try {
        reply = serve.get(kRequests[index]);
      } catch (const IoError&) {
        return;  // killed
      }
      // loopback_get takes a reply cut short by the kill for a whole one.
      if (std::to_string(reply.body.size()) != reply.header("Content-Length")) return;
      ++answers_;
      std::optional<Json> body = parse_json(reply.body);
      std::lock_guard lock(mutex_);
      if (reply.status != 200 || !body || !body->value("ok", false)) {
        faults_.push_back(std::to_string(reply.status) + " " + reply.body.substr(0, 200));
      } else if (!body->value("cached", true)) {
        fresh_.insert(index);
      }
    }
  }

  std::vector<std::thread> threads_;
  std::atomic<int> answers_{0};
  mutable std::mutex mutex_;
  std::set<size_t> fresh_;
  std::vector<std::string> faults_;
};

// A valid snapshot whose one bar has the planted stamp.
std::string planted_snapshot() {
  Json bar = {{"time", kTemporaryStamp},
              {"date", kTemporaryStamp},
              {"open", 1.0},
              {"high", 1.0},
              {"low", 1.0},
              {"close", 1.0},
              {"volume", 0.0},
              {"amount", 0.0}};
  Json snapshot = {{"schema_version", 1},  {"saved_at", "2099-12-31T00:00:00+08:00"},
                   {"period", "1d"},       {"bars", Json::array({bar})},
                   {"has_more", false},    {"quality", Json::object()},
                   {"source", "Cloud API"}};
  return write_json(snapshot, JsonStyle::kCompact);
}

TEST_F(SnapshotKillTest, KilledDuringWritesTheStaleFallbackServesEverySnapshot) {
  unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::set<size_t> answered_fresh;
  std::vector<fs::path> temporaries;
  for (int kill = 0; kill < kKills || (temporaries.empty() && kill < kMaxKills); ++kill) {
    // Every other kill, once the snapshot folders are there, comes as soon
    // as a write has begun; the others at any moment.
    std::optional<WriteWatch> watch;
    if (kill % 2 == 1 && fs::exists(cache_root())) watch.emplace(cache_root());
    ServeMode serve(data_.path(), cloud_url_);
    Clients clients(serve, random());
    ASSERT_TRUE(testing::wait_until([&] { return clients.answered(); }, 30s));
    auto moment = std::chrono::milliseconds(random() % 300);
    if (watch) {
      watch->next_write(moment);
    } else {
      std::this_thread::sleep_for(moment);
    }
    serve.program.signal(SIGKILL);
    ASSERT_TRUE(serve.program.wait(30s));
    clients.join();
    EXPECT_EQ(clients.faults(), std::vector<std::string>()) << "while the cloud is up";
    std::set<size_t> fresh = clients.fresh();
    answered_fresh.insert(fresh.begin(), fresh.end());
    temporaries = check_snapshot_files();
  }
  // Kills that interrupted a write left their temporary behind; without any,
  // the kills missed the moment this test is about.
  EXPECT_FALSE(temporaries.empty());
  for (const fs::path& temporary : temporaries) {
    testing::write_text_file(temporary, planted_snapshot());
  }

  cloud_->signal(SIGTERM);
  ASSERT_TRUE(cloud_->wait(30s));
  ServeMode serve(data_.path(), cloud_url_);
  for (size_t index = 0; index < kRequests.size(); ++index) {
    const Request& request = kRequests[index];
    SCOPED_TRACE(request.target());
    std::optional<std::string> stored = read_file(snapshot_file(request));
    EXPECT_TRUE(stored || !answered_fresh.count(index)) << "a fresh answer left no snapshot";
    LoopbackReply reply = serve.get(request);
    std::optional<Json> body = parse_json(reply.body);
    ASSERT_TRUE(body) << reply.body;
    EXPECT_EQ(reply.body.find(kTemporaryStamp), std::string::npos) << "a temporary was served";
    if (!stored) {
      EXPECT_EQ(reply.status, 503);
      continue;
    }
    EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 300);
    EXPECT_EQ((*body)["cached"], true);
    EXPECT_EQ((*body)["stale"], true);
    EXPECT_EQ((*body)["bars"], parse_json(*stored).value()["bars"]);
  }
  EXPECT_FALSE(answered_fresh.empty());
  LoopbackReply never = serve.get(kNeverFetched);
  EXPECT_EQ(never.status, 503) << never.body.substr(0, 300);
  serve.program.signal(SIGKILL);
}

}  // namespace
}  // namespace corvanel
