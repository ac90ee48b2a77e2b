// Time from process start to a served chart URL in serve mode (no window).
#include <signal.h>

#include <chrono>

#include <benchmark/benchmark.h>

#include "testing/subprocess.h"
#include "testing/temporary_folder.h"

namespace {
using namespace std::chrono_literals;
using corvanel::testing::Subprocess;
using corvanel::testing::TempFolder;

void BM_StartToReady(benchmark::State& state) {
  // All iterations share this folder, so the first start finds it empty and later ones find
  // whatever earlier runs left there.
  TempFolder data;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    Subprocess program(corvanel::testing::program_path(), {"--serve"},
                       {{"LOCALAPPDATA", data.path().string()}});
    if (!program.read_line(20s)) {
      state.SkipWithError("no chart URL");
      return;
    }
    // The clock is read before the stop below, which keeps shutdown out of the reported time.
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // Stopping and waiting here keeps one run from overlapping the next start.
    program.signal(SIGTERM);
    program.wait(10s);
  }
}
BENCHMARK(BM_StartToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
