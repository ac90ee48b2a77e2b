/*
 * Checks the program's own server over loopback HTTP and writes a JSON report. Both tests first
 * open the chart page with the session token to obtain a cookie, then send that cookie with every
 * later request. The smoke test asks each route once and looks into the replies; the stability
 * test repeats the routes, timing each request and collecting failures instead of stopping at the
 * first. Each writes its report before throwing over failed checks, so the details survive the
 * failure.
 */
#include "shell/self_tests.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "server/kline_server.h"
#include "shell/loopback_http.h"

namespace corvanel {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Also limits each request of the stability test, not just the opening one.
constexpr auto kFirstRequestTimeout = 15s;
constexpr auto kRequestTimeout = 30s;
constexpr const char* kDashboardPath = "/dashboard?commercial=1&tab=health";
constexpr const char* kStatusPath = "/api/client/data-status";

using Headers = std::vector<std::pair<std::string, std::string>>;

// The name=value pair of the reply's first Set-Cookie header.
std::optional<std::string> gate_cookie(const LoopbackReply& reply) {
  // Attributes after the first ";" are dropped: "a=b; Path=/" gives "a=b". With no ";" find
  // returns npos and the whole value is kept.
  auto cookie = reply.header("Set-Cookie");
  if (!cookie) return std::nullopt;
  return cookie->substr(0, cookie->find(';'));
}

// Strict about type: `ok` must be JSON true, so 1 or "true" does not pass, nor does a missing key.
bool is_ok_object(const std::string& body) {
  auto json = parse_json(body);
  return json && json->is_object() && json->value("ok", Json(false)) == Json(true);
}

void write_result(const fs::path& output, const Json& result) {
  // A bare file name has no parent, and there is then no folder to create.
  if (output.has_parent_path()) fs::create_directories(output.parent_path());
  replace_file_atomically(output, write_json(result, JsonStyle::kIndented), ".tmp_");
}

Json page_check(const LoopbackReply& reply) {
  return {{"status", reply.status},
          {"ok", reply.status == 200 && !reply.body.empty()},
          {"bytes", reply.body.size()}};
}

// A variable that is unset or blank after trimming gives the default code.
std::string smoke_code(const EnvironmentReader& environment) {
  std::string code = trim(environment("VEXOR_KLINE_SMOKE_CODE").value_or(""));
  return code.empty() ? "600519" : code;
}

Json kline_check(const LoopbackReply& reply, const std::string& code) {
  auto json = parse_json(reply.body);
  bool is_object = json && json->is_object();
  // Stays null unless the reply is an object with `bars`, so a body that is not JSON counts zero
  // bars instead of being dereferenced.
  const Json* bars = is_object && json->contains("bars") ? &(*json)["bars"] : nullptr;
  size_t count = bars && bars->is_array() ? bars->size() : 0;
  // An empty bar list fails the check even with status 200 and `ok` true: the route must deliver
  // data.
  bool ok = reply.status == 200 && is_object && (*json).value("ok", Json(false)) == Json(true) &&
            count > 0;
  return {{"status", reply.status}, {"ok", ok}, {"bars", count}, {"code", code}};
}

struct StabilityTarget {
  const char* name;
  const char* path;
};

// A target's position here is also its index in the timings, and its name is its key in the
// summary and its label in the failures.
constexpr StabilityTarget kTargets[] = {{"chart_page", "/kline"},
                                        {"chart_library", kChartLibraryRoute},
                                        {"dashboard_fallback", kDashboardPath},
                                        {"cloud_status", kStatusPath}};

Json rounded_or_null(std::optional<double> value) {
  return value ? Json(round3(*value)) : Json(nullptr);
}

Json summarise(const std::vector<double>& timings) {
  std::optional<double> max;
  std::optional<double> average;
  // max_element must not be dereferenced on an empty range, nor the sum divided by zero. Without
  // timings both figures are reported as null, which keeps them apart from a real 0.
  if (!timings.empty()) {
    max = *std::max_element(timings.begin(), timings.end());
    double sum = 0;
    for (double t : timings) sum += t;
    average = sum / static_cast<double>(timings.size());
  }
  return {{"requests", timings.size()},
          {"max_seconds", rounded_or_null(max)},
          {"average_seconds", rounded_or_null(average)}};
}

}  // namespace

// Goes through decimal text and back: 0.0625 becomes 0.062 and 0.1875 becomes 0.188. Both calls
// follow the same locale, so the decimal separator agrees.
double round3(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", seconds);  // exact binary value, ties to even
  return std::strtod(text, nullptr);
}

void run_smoke_test(const SelfTestTarget& target, const fs::path& output,
                    const EnvironmentReader& environment) {
  Json checks = Json::object();
  LoopbackReply first =
      loopback_get(target.port, "/kline?local_session=" + target.token, {}, kFirstRequestTimeout);
  checks["kline"] = {{"status", first.status}, {"ok", first.status == 200}};
  auto cookie = gate_cookie(first);
  // Leaves before any report is written, since the remaining routes are requested with the cookie.
  if (!cookie) throw StartupError("安装包自检未取得本地会话 Cookie");
  Headers with_cookie = {{"Cookie", *cookie}};

  checks["chart_library"] =
      page_check(loopback_get(target.port, kChartLibraryRoute, with_cookie, kRequestTimeout));
  checks["dashboard_fallback"] =
      page_check(loopback_get(target.port, kDashboardPath, with_cookie, kRequestTimeout));

  LoopbackReply status = loopback_get(target.port, kStatusPath, with_cookie, kRequestTimeout);
  bool answered_well = is_ok_object(status.body);
  // A UI-only build is expected to refuse this route, so success there means status 503 without a
  // true `ok`. Other builds need status 200 and a true `ok`.
  bool status_ok = target.ui_only_build ? !answered_well && status.status == 503
                                        : answered_well && status.status == 200;
  checks["cloud_status"] = {{"status", status.status},
                            {"ok", status_ok},
                            {"bytes", status.body.size()},
                            {"ui_only", target.ui_only_build}};

  // Chart data is requested only when the build is not UI-only; otherwise the report has no
  // `real_kline` entry and the verdict rests on the other four checks.
  if (!target.ui_only_build) {
    std::string code = smoke_code(environment);
    std::string path = "/api/chart/kline?code=" + code + "&type=stock&period=daily&limit=30";
    checks["real_kline"] =
        kline_check(loopback_get(target.port, path, with_cookie, kRequestTimeout), code);
  }

  // Iterating a JSON object yields its values, so each entry added above must carry an `ok`.
  bool ok = std::all_of(checks.begin(), checks.end(),
                        [](const Json& check) { return check["ok"] == Json(true); });
  write_result(output, {{"ok", ok}, {"checks", checks}});
  if (!ok) throw StartupError("安装包覆盖自检失败，结果见：" + output.string());
}

void run_stability_test(const SelfTestTarget& target, const fs::path& output, int cycles) {
  cycles = std::clamp(cycles, 1, 500);
  LoopbackReply first =
      loopback_get(target.port, "/kline?local_session=" + target.token, {}, kFirstRequestTimeout);
  auto cookie = gate_cookie(first);
  if (first.status != 200 || !cookie) throw StartupError("稳定性测试未取得本地会话");
  Headers with_cookie = {{"Cookie", *cookie}};

  // One tenth of the cycles rounded up, which limits the status route to ten samples at most. 500
  // cycles give 50, so it is asked in cycles 1, 51 and so on to 451; 25 cycles give 3 and nine
  // samples.
  int interval = std::max(1, (cycles + 9) / 10);
  std::vector<std::vector<double>> timings(std::size(kTargets));
  Json failures = Json::array();
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    for (size_t t = 0; t < std::size(kTargets); ++t) {
      const StabilityTarget& request = kTargets[t];
      // string_view compares the text; comparing the two pointers would not be reliable.
      bool is_status = std::string_view(request.path) == kStatusPath;
      if (is_status && (cycle - 1) % interval != 0) continue;
      auto start = std::chrono::steady_clock::now();
      // Called after a reply and also in the catch block, so a failed request reports how long it
      // took to fail. The steady clock is unaffected by changes to the system time.
      auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      };
      try {
        LoopbackReply reply =
            loopback_get(target.port, request.path, with_cookie, kFirstRequestTimeout);
        double seconds = elapsed();
        // Recorded before the reply is judged: a wrong status still counts in the averages and in
        // `requests`, while a request that threw adds no timing.
        timings[t].push_back(seconds);
        // In a UI-only build the status route must answer 503 with a JSON object whose `ok` is not
        // true. Everything else needs only status 200 and a non-empty body, so here a normal
        // build's `ok` is not looked at.
        bool good = is_status && target.ui_only_build
                        ? reply.status == 503 && parse_json(reply.body) &&
                              parse_json(reply.body)->is_object() && !is_ok_object(reply.body)
                        : reply.status == 200 && !reply.body.empty();
        if (!good) {
          failures.push_back({{"cycle", cycle},
                              {"target", request.name},
                              {"status", reply.status},
                              {"bytes", reply.body.size()},
                              {"seconds", round3(seconds)}});
        }
      } catch (const IoError& error) {
        failures.push_back({{"cycle", cycle},
                            {"target", request.name},
                            {"error", error_report(error)},
                            {"seconds", round3(elapsed())}});
      }
    }
  }

  Json summary = Json::object();
  size_t requests = 0;
  for (size_t t = 0; t < std::size(kTargets); ++t) {
    summary[kTargets[t].name] = summarise(timings[t]);
    // Adds up the timings, so the total covers the requests that got a reply.
    requests += timings[t].size();
  }
  write_result(output, {{"ok", failures.empty()},
                        {"cycles", cycles},
                        {"requests", requests},
                        {"cloud_sample_interval", interval},
                        {"summary", summary},
                        {"failures", failures}});
  if (!failures.empty()) {
    throw StartupError("安装包循环稳定性测试失败，结果见：" + output.string());
  }
}

}  // namespace corvanel
