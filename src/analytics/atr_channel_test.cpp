/*
 * Checks the channel against figures that can be worked out by hand. Steady bars with an ATR of 2
 * and a pivot of 10 are the usual base, and a case replaces or edits single bars to vary one
 * thing. The last bar matters most, because it alone sets the pivot, the limits and the source
 * date. Error cases go through a helper that turns the exception into its message.
 */
#include "analytics/atr_channel.h"

#include <gtest/gtest.h>

#include "core/errors.h"

namespace corvanel {
namespace {

// Prices are taken as Json so that a case can pass null, text or an array in place of a number.
Json bar(Json open, Json high, Json low, Json close, std::string date = "2024-05-10") {
  return Json{{"time", date}, {"open", open}, {"high", high}, {"low", low}, {"close", close}};
}

// `count` bars of open = close = 10, high 11, low 9: every true range is 2.
Json steady_bars(size_t count) {
  Json bars = Json::array();
  for (size_t i = 0; i < count; ++i) bars.push_back(bar(10, 11, 9, 10));
  return bars;
}

// Returns the message of the ValidationError, or an empty text when the channel was built. Another
// exception type is not caught and fails the test.
std::string failure(const Json& bars) {
  try {
    build_atr_channel(bars, "600519");
  } catch (const ValidationError& error) {
    return error.what();
  }
  return "";
}

TEST(AtrChannel, DocumentOfFifteenBars) {
  Json bars = steady_bars(15);
  // The range of this bar is still 2 and its midpoint still 10, so only the close moves. The
  // limits become 12.6 and 8.4, wide enough to leave all four levels uncut.
  bars.back() = bar(9.5, 11, 9, 10.5, "2024-05-31");
  Json channel = build_atr_channel(bars, " 688001 ", "", "HIGH");
  std::vector<std::string> keys;
  for (const auto& item : channel.items()) keys.push_back(item.key());
  // The comparison includes the order of the keys, so moving one in the document breaks this case.
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "source_date", "open", "close", "pivot",
                                            "atr14", "atr_pct", "market_risk", "limit_down",
                                            "limit_up", "levels"}));
  EXPECT_EQ(channel["code"], "688001");
  EXPECT_EQ(channel["source_date"], "2024-05-31");
  EXPECT_EQ(channel["open"], 9.5);
  EXPECT_EQ(channel["close"], 10.5);
  EXPECT_EQ(channel["pivot"], 10.0);
  EXPECT_EQ(channel["atr14"], 2.0);
  // Repeats the operations in the order the code uses, so the doubles can be compared exactly.
  EXPECT_EQ(channel["atr_pct"], 2.0 / 10.5 * 100);
  EXPECT_EQ(channel["market_risk"], "🚨 高危");
  EXPECT_EQ(channel["limit_up"], 10.5 * (1 + 0.2));
  EXPECT_EQ(channel["limit_down"], 10.5 * (1 - 0.2));
  // The outer lower band lies 0.7 ATR below the pivot, the outer upper 1.0.
  EXPECT_EQ(write_json(channel["levels"]),
            R"({"upper_2": 12.0, "upper_1": 11.0, "lower_1": 9.0, "lower_2": 8.6})");
}

TEST(AtrChannel, LevelsStayInsideThePriceLimits) {
  Json bars = steady_bars(15);
  bars.back() = bar(9.5, 11, 9, 10.5);
  // The same bars under a main-board code: the fraction falls to 0.1 and the limits now cut into
  // the channel.
  Json channel = build_atr_channel(bars, "600519");
  const Json& levels = channel["levels"];
  EXPECT_DOUBLE_EQ(channel["limit_up"].get<double>(), 11.55);
  EXPECT_DOUBLE_EQ(channel["limit_down"].get<double>(), 9.45);
  EXPECT_EQ(levels["upper_2"], channel["limit_up"]);  // 12 lies above it
  // Stays below 11.55, which shows that each level is cut on its own.
  EXPECT_EQ(levels["upper_1"], 11.0);
  EXPECT_EQ(levels["lower_1"], channel["limit_down"]);  // 9 lies below it
  EXPECT_EQ(levels["lower_2"], channel["limit_down"]);
  EXPECT_EQ(channel["market_risk"], "未接入");
}

TEST(AtrChannel, ReadsOnlyTheLastFifteenBars) {
  EXPECT_EQ(failure(steady_bars(14)), "至少需要 15 根有效日 K 才能计算 ATR_14");
  // An object is refused with the same message as a short list.
  EXPECT_EQ(failure(Json::object()), "至少需要 15 根有效日 K 才能计算 ATR_14");
  // With 80 bars the window starts at index 65, so the two faulty bars below are never looked at.
  Json bars = steady_bars(80);
  bars[9] = bar(0, 11, 9, 10);
  bars[10] = "not a bar";
  EXPECT_EQ(build_atr_channel(bars, "600519")["atr14"], 2.0);
}

TEST(AtrChannel, FlatBarsAndGaps) {
  Json flat = Json::array();
  // Prices given as text are converted like numbers. With no range at all, the four levels
  // collapse onto the pivot.
  for (int i = 0; i < 15; ++i) flat.push_back(bar("7.5", "7.5", "7.5", "7.5"));
  Json channel = build_atr_channel(flat, "600519");
  EXPECT_EQ(channel["atr14"], 0.0);
  EXPECT_EQ(channel["atr_pct"], 0.0);
  for (const char* level : {"upper_2", "upper_1", "lower_1", "lower_2"}) {
    EXPECT_EQ(channel["levels"][level], 7.5) << level;
  }
  // The last bar opens above the previous close of 10: its range runs from
  // that close (14 − 10), not from its own low (14 − 12.5).
  Json gap = steady_bars(15);
  gap.back() = bar(13, 14, 12.5, 13.5);
  EXPECT_EQ(build_atr_channel(gap, "600519")["atr14"], (13 * 2.0 + 4.0) / 14);
}

TEST(AtrChannel, PriceLimitFractions) {
  struct Case {
    const char* code;
    const char* name;
    double up, down;
  };
  // The close is 10, so a fraction of 0.2 gives 12 and 8, 0.05 gives 10.5 and 9.5, and 0.1 gives
  // 11 and 9. The 300750 row shows the code prefix winning over an ST name, and the last row shows
  // that a market prefix hides the board.
  const Case cases[] = {
      {"688001", "", 12, 8},
      {"300750", "*st 宁德", 12, 8},
      {"301001", "", 12, 8},
      {"830001", "", 12, 8},
      {"920001", "", 12, 8},
      {"600519", " ST 茅台", 10.5, 9.5},
      {"600519", "*st茅台", 10.5, 9.5},
      {"600519", "", 11, 9},
      {"XSHG:688001", "", 11, 9},
  };
  for (const Case& c : cases) {
    Json channel = build_atr_channel(steady_bars(15), c.code, c.name);
    EXPECT_DOUBLE_EQ(channel["limit_up"].get<double>(), c.up) << c.code << c.name;
    EXPECT_DOUBLE_EQ(channel["limit_down"].get<double>(), c.down) << c.code << c.name;
  }
}

TEST(AtrChannel, MarketRiskLabels) {
  const std::pair<std::optional<std::string_view>, const char*> cases[] = {
      {"HIGH", "🚨 高危"},   {"mid", "⚠️ 警戒"}, {"Low", "✅ 平稳"},
      {"medium", "未接入"}, {"", "未接入"},           {std::nullopt, "未接入"},
  };
  for (const auto& [risk, label] : cases) {
    EXPECT_EQ(build_atr_channel(steady_bars(15), "600519", "", risk)["market_risk"], label);
  }
  // Pins the bytes of the label, because an editor could drop the invisible variation selector
  // after the sign unnoticed.
  EXPECT_EQ(std::string("⚠️ 警戒"), "\xE2\x9A\xA0\xEF\xB8\x8F \xE8\xAD\xA6\xE6\x88\x92");
}

TEST(AtrChannel, SourceDate) {
  Json bars = steady_bars(15);
  // An empty time counts as blank, so the date is used and trimmed.
  bars.back()["time"] = "";
  bars.back()["date"] = " 2024-05-10 ";
  EXPECT_EQ(build_atr_channel(bars, "600519")["source_date"], "2024-05-10");
  // The date is still present, but a non-blank time goes first.
  bars.back()["time"] = 20240513;
  EXPECT_EQ(build_atr_channel(bars, "600519")["source_date"], "20240513");
  // A bar without either key is accepted and gives an empty source date.
  bars.back().erase("time");
  bars.back().erase("date");
  EXPECT_EQ(build_atr_channel(bars, "600519")["source_date"], "");
}

TEST(AtrChannel, FirstFailingBarAndTestNameTheReason) {
  const std::pair<Json, const char*> cases[] = {
      {Json{{"open", 10}, {"high", 11}, {"low", 9}}, "日 K 缺少有效 OHLC 数据"},
      {bar(nullptr, 11, 9, 10), "日 K 缺少有效 OHLC 数据"},
      {bar("abc", 11, 9, 10), "日 K 缺少有效 OHLC 数据"},
      {bar(Json::array({10}), 11, 9, 10), "日 K 缺少有效 OHLC 数据"},
      {Json(42), "日 K 缺少有效 OHLC 数据"},
      {bar(-1, 11, 9, "abc"), "日 K 缺少有效 OHLC 数据"},  // conversion is checked first
      {bar("nan", 11, 9, 10), "日 K 包含无效 OHLC 数据"},
      {bar(10, "inf", 9, 10), "日 K 包含无效 OHLC 数据"},
      {bar(0, 11, 9, 10), "日 K 包含无效 OHLC 数据"},
      {bar(10, 11, -9, 10), "日 K 包含无效 OHLC 数据"},
      {bar(10, 10.5, 9, 11), "日 K 最高价关系无效"},
      {bar(10, 8, 9, 8), "日 K 最高价关系无效"},  // high below low
      {bar(10, 11, 10.5, 11), "日 K 最低价关系无效"},
  };
  for (const auto& [faulty, message] : cases) {
    // A fresh list each round keeps the bar at index 3 the only faulty one.
    Json bars = steady_bars(15);
    bars[3] = faulty;
    EXPECT_EQ(failure(bars), message) << faulty.dump();
  }
  // Bar 2 fails the last check and bar 5 the first. The message comes from bar 2, because one bar
  // passes through all checks before the next is read.
  Json bars = steady_bars(15);
  bars[2] = bar(10, 11, 10.5, 11);  // low relation, earlier bar
  bars[5] = bar(nullptr, 11, 9, 10);
  EXPECT_EQ(failure(bars), "日 K 最低价关系无效");
}

}  // namespace
}  // namespace corvanel
