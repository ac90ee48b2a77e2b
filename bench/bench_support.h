// What the benchmarks share: a path timed beside its floor in the same run,
// and the sample cloud's real answers.
//
// Every figure is a median over the iterations, and each iteration runs the
// path and its floor one after the other, so that a busy machine slows both
// alike; the ratio of the medians is printed beside them.
#pragma once

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/http_get.h"
#include "testing/subprocess.h"

namespace corvanel::bench {

using namespace std::chrono_literals;

// Seconds taken by `work`.
template <typename Work>
double seconds_of(Work&& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CPU seconds that this thread spent in `work`.
template <typename Work>
double cpu_seconds_of(Work&& work) {
  timespec start{}, end{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
  work();
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
  return static_cast<double>(end.tv_sec - start.tv_sec) +
         static_cast<double>(end.tv_nsec - start.tv_nsec) * 1e-9;
}

// Samples of named figures: times in seconds, reported as their medians in
// ms, and other quantities, reported as their medians as they are.
class Figures {
 public:
  void add(const std::string& name, double seconds) { times_[name].push_back(seconds); }
  void add_value(const std::string& name, double value) { values_[name].push_back(value); }
  double median(const std::string& name) { return median_of(times_[name]); }
  // Every time as "{name}_ms", every other quantity by its name, and
  // `ratio_name` = median(path) / median(floor).
  void report(benchmark::State& state, const std::string& path, const std::string& floor,
              const std::string& ratio_name = "ratio") {
    for (auto& [name, samples] : times_) state.counters[name + "_ms"] = median_of(samples) * 1e3;
    for (auto& [name, samples] : values_) state.counters[name] = median_of(samples);
    double bottom = median(floor);
    if (bottom > 0) state.counters[ratio_name] = median(path) / bottom;
  }

 private:
  static double median_of(std::vector<double>& samples) {
    if (samples.empty()) return 0.0;
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    return samples[samples.size() / 2];
  }

  std::map<std::string, std::vector<double>> times_;
  std::map<std::string, std::vector<double>> values_;
};

// The sample cloud on a loopback port, with its "today" fixed, for as long
// as the benchmark program runs.
class SampleCloud {
 public:
  static SampleCloud& instance() {
    static SampleCloud cloud;  // stopped when the benchmark program exits
    return cloud;
  }
  const std::string& url() const { return url_; }
  // The body of a GET of `target`, as the cloud sends it.
  std::string body(const std::string& target) const {
    HttpGetResult reply = http_get(url_ + target, {"Authorization: Bearer bench"}, 30);
    return reply.status == 200 ? reply.body : std::string();
  }

 private:
  SampleCloud()
      : process_(testing::build_dir() / "bin" / "corvanel-sample-cloud",
                 {"--port", "0", "--today", "2025-06-30"}) {
    url_ = process_.read_line(20s).value_or("");
  }
  testing::Subprocess process_;
  std::string url_;
};

}  // namespace corvanel::bench
