// Launch to the first candles drawn, in a real window on a private X server:
// the program in window mode on the sample cloud, beside a bare WebKitGTK
// window (bare_window) that loads the chart library and the same bars from a
// file. Both are watched from outside: the screen is read every few
// milliseconds until it shows the rising red and the falling green of the
// candles. The ratio is the program's median over the bare window's.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "testing/subprocess.h"
#include "testing/temporary_folder.h"
#include "testing/virtual_display.h"

namespace corvanel::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The security the page opens on its first launch, and the bars it asks for.
constexpr const char* kFirstBars = "/api/v1/market/kline/XSHG:000001?period=1d&limit=500";
constexpr int kEnoughPixels = 400;

// Whether the screen shows both candle colours (the page's rising #ef5350
// and falling #26a69a, within a margin for blending).
bool candles_shown(Display* display) {
  Window root = DefaultRootWindow(display);
  XWindowAttributes attributes;
  XGetWindowAttributes(display, root, &attributes);
  XImage* image =
      XGetImage(display, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (!image) return false;
  int red = 0;
  int green = 0;
  for (int y = 0; y < image->height; y += 2) {
    for (int x = 0; x < image->width; ++x) {
      unsigned long pixel = XGetPixel(image, x, y);
      int r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
      if (std::abs(r - 0xef) < 12 && std::abs(g - 0x53) < 12 && std::abs(b - 0x50) < 12) ++red;
      if (std::abs(r - 0x26) < 12 && std::abs(g - 0xa6) < 12 && std::abs(b - 0x9a) < 12) ++green;
    }
  }
  XDestroyImage(image);
  return red > kEnoughPixels && green > kEnoughPixels;
}

// Seconds from starting `launch` to candles on the screen; nothing after 60 s.
std::optional<double> time_to_candles(
    Display* display, const std::function<std::unique_ptr<testing::Subprocess>()>& launch) {
  auto start = Clock::now();
  std::unique_ptr<testing::Subprocess> process = launch();
  std::optional<double> seconds;
  while (Clock::now() - start < 60s) {
    if (candles_shown(display)) {
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  process->signal(SIGTERM);
  if (!process->wait(15s)) process->signal(SIGKILL);
  // The next launch starts on an empty screen.
  testing::wait_until([&] { return !candles_shown(display); }, 5s);
  return seconds;
}

// A figure of the cloud's bars, which writes its decimals as text.
double figure(const nlohmann::json& value) {
  return value.is_string() ? std::stod(value.get<std::string>()) : value.get<double>();
}

// The bare page: the chart library and the bars, candles and volume as the
// program's page draws them.
fs::path write_bare_page(const fs::path& folder, const std::string& cloud_body) {
  nlohmann::json answer = nlohmann::json::parse(cloud_body);
  nlohmann::json candles = nlohmann::json::array();
  nlohmann::json volume = nlohmann::json::array();
  for (const auto& bar : answer["data"]["items"]) {
    std::string time = bar["trade_date"].get<std::string>().substr(0, 10);
    double open = figure(bar["open"]), close = figure(bar["close"]);
    candles.push_back({{"time", time},
                       {"open", open},
                       {"high", figure(bar["high"])},
                       {"low", figure(bar["low"])},
                       {"close", close}});
    bool rising = close >= open;
    volume.push_back({{"time", time},
                      {"value", figure(bar["volume"])},
                      {"color", rising ? "#ef535080" : "#26a69a80"}});
  }
  fs::copy_file(fs::path(CORVANEL_BUILD_DIR) / "kline_web" /
                    "assets_lightweight-charts.standalone.production.js",
                folder / "chart.js", fs::copy_options::overwrite_existing);
  std::ofstream(folder / "bars.js")
      << "const CANDLES = " << candles.dump() << ";\nconst VOLUME = " << volume.dump() << ";\n";
  std::ofstream(folder / "index.html") << R"PAGE(<!doctype html>
<html><head><meta charset="utf-8"><style>html,body,#chart{margin:0;height:100%;background:#0c1424}</style>
<script src="chart.js"></script><script src="bars.js"></script></head>
<body><div id="chart"></div><script>
const chart = LightweightCharts.createChart(document.getElementById("chart"), {
  autoSize: true, layout: { background: { type: "solid", color: "#0c1424" }, textColor: "#8393ad" },
  grid: { vertLines: { color: "rgba(31, 45, 71, 0.6)" }, horzLines: { color: "rgba(31, 45, 71, 0.6)" } },
  localization: { locale: "zh-CN" } });
const R = "#ef5350", F = "#26a69a";
chart.addSeries(LightweightCharts.CandlestickSeries, { upColor: R, downColor: F, borderUpColor: R,
  borderDownColor: F, wickUpColor: R, wickDownColor: F }).setData(CANDLES);
chart.addSeries(LightweightCharts.HistogramSeries, {}, 1).setData(VOLUME);
chart.timeScale().setVisibleLogicalRange({ from: CANDLES.length - 160, to: CANDLES.length + 3 });
</script></body></html>
)PAGE";
  return folder / "index.html";
}

void BM_LaunchToCandles(benchmark::State& state) {
  if (!testing::VirtualDisplay::installed()) {
    state.SkipWithError("Xvfb is not installed");
    return;
  }
  testing::VirtualDisplay screen;
  Display* display = XOpenDisplay(screen.name().c_str());
  SampleCloud& cloud = SampleCloud::instance();
  std::string body = cloud.body(kFirstBars);
  if (!display || body.empty()) {
    state.SkipWithError("no display or no sample bars");
    return;
  }
  testing::TempFolder bare_folder;
  std::string page_uri = "file://" + write_bare_page(bare_folder.path(), body).string();
  fs::path bare_window = fs::path(CORVANEL_BUILD_DIR) / "bench" / "bare_window";

  Figures figures;
  for (auto _ : state) {
    testing::TempFolder data;
    std::optional<double> program = time_to_candles(display, [&] {
      return std::make_unique<testing::Subprocess>(
          testing::program_path(), std::vector<std::string>{},
          std::map<std::string, std::string>{
              {"DISPLAY", screen.name()},
              {"LOCALAPPDATA", data.path().string()},
              {"VEXOR_KLINE_CLOUD_API", cloud.url()},
              {"VEXOR_KLINE_UPDATE_MANIFEST", "http://127.0.0.1:9/none.json"}});
    });
    std::optional<double> bare = time_to_candles(display, [&] {
      return std::make_unique<testing::Subprocess>(
          bare_window, std::vector<std::string>{page_uri},
          std::map<std::string, std::string>{{"DISPLAY", screen.name()}});
    });
    if (!program || !bare) {
      state.SkipWithError(program ? "the bare window drew no candles"
                                  : "the program drew no candles");
      break;
    }
    state.SetIterationTime(*program);
    figures.add("program", *program);
    figures.add("bare_window", *bare);
  }
  figures.report(state, "program", "bare_window");
  XCloseDisplay(display);
}
BENCHMARK(BM_LaunchToCandles)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
}  // namespace corvanel::bench

BENCHMARK_MAIN();
