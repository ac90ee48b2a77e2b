// Test helpers for trend-life retrieval: a small trend reference file that
// makes the local reference ready for one target security, and daily bars
// that it can analyse.
#pragma once

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "analytics/trend_lifecycle.h"
#include "core/json.h"

namespace corvanel::testing {

inline const std::string kReferenceTarget = "XSHG:600000";

// `count` daily bars of a random walk from 2015 on; both trend levels have a
// running trend at its end.
inline Json walk_bars(int count, unsigned seed = 7) {
  std::mt19937 random(seed);
  std::normal_distribution<double> step(0.0, 0.02);
  Json rows = Json::array();
  double close = 20.0;
  for (int day = 0; day < count; ++day) {
    close *= std::exp(step(random));
    char date[16];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", 2015 + day / 336, 1 + (day / 28) % 12,
                  1 + day % 28);
    rows.push_back({{"time", date},
                    {"open", close},
                    {"high", close * 1.01},
                    {"low", close * 0.99},
                    {"close", close},
                    {"volume", 1000}});
  }
  return rows;
}

// The target and twelve same-industry peers, each peer with one completed
// trend of every level and direction; written to `path`.
inline void write_trend_reference(const std::filesystem::path& path) {
  Json securities = Json::array();
  Json events = Json::array();
  Json volatility = Json::object();
  for (int i = 0; i <= 12; ++i) {
    std::string id = i == 0 ? kReferenceTarget : "XSHE:" + std::to_string(100000 + i);
    securities.push_back({{"security_id", id}, {"name", "名称" + id}, {"industry_code", "I1"}});
    volatility[id] = 0.3 + 0.01 * i;
    if (i == 0) continue;
    for (const char* level : {"short", "medium"}) {
      for (const char* direction : {"up", "down"}) {
        events.push_back({{"stock_code", id},
                          {"level", level},
                          {"level_label", "短期"},
                          {"direction", direction},
                          {"start_date", "2015-01-01"},
                          {"confirmation_date", "2016-01-01"},
                          {"trading_days", 5 + i},
                          {"amplitude_pct", 3.0 + i},
                          {"status", "completed"},
                          {"phase", "confirmed_reversal"}});
      }
    }
  }
  Json file = {{"schema_version", "1.0"},    {"algorithm_version", ALGORITHM_VERSION},
               {"dataset_version", "ds-1"},  {"data_date", "2024-05-31"},
               {"securities", securities},   {"events", events},
               {"volatility_60", volatility}};
  std::ofstream(path, std::ios::binary) << write_json(file, JsonStyle::kCompact);
}

}  // namespace corvanel::testing
