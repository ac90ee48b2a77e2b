// The packaged self-tests: the program checks its own running server from
// the command line and reports in an indented JSON result file.
#pragma once

#include <filesystem>
#include <string>

#include "shell/product_config.h"

namespace corvanel {

struct SelfTestTarget {
  int port = 0;
  std::string token;  // the local session token
  bool ui_only_build = false;
};

// Requests each key route once. Throws StartupError when a check fails (after
// writing the result), when no gate cookie comes back, or with the transport
// failure itself.
void run_smoke_test(const SelfTestTarget& target, const std::filesystem::path& output,
                    const EnvironmentReader& environment);

// Requests the chart's routes `cycles` times (clamped to 1..500) and records
// every request's time. Throws StartupError when any request failed.
void run_stability_test(const SelfTestTarget& target, const std::filesystem::path& output,
                        int cycles);

// `seconds` rounded to 3 decimals, the exact tie going to the even digit.
double round3(double seconds);

}  // namespace corvanel
