/*
 * Feeds short JSON texts through read_bar_document() and compares what comes out with a fixed
 * text. The first test goes through outcome(), which folds each result into one string, so
 * failures and accepted series share one table. The second looks at the returned document itself:
 * the remaining members, a repeated member and a missing one.
 */
#include "market/normalized_bars.h"

#include <gtest/gtest.h>

namespace corvanel {
namespace {

const std::string kGood = R"({"time":"2024-01-02","open":1,"high":2,"low":0.5,"close":1.5})";

// What a bar series reads as: its bars written compactly, or its failure.
std::string outcome(const std::string& bars) {
  // The series is spliced in unquoted as the value of "bars", so a case can hold a value of
  // another kind, such as null or an object.
  std::optional<BarDocument> document = read_bar_document(R"({"bars":)" + bars + "}", "bars");
  if (!document) return "not JSON";
  if (document->failure) return *document->failure;
  std::string out;
  JsonWriter writer(JsonStyle::kCompact, out);
  write_bars(writer, document->bars);
  return out;
}

TEST(BarSeriesReader, FirstFailureRejectsTheSeriesWhatFollowsIsOnlySteppedOver) {
  struct Case {
    std::string bars;
    std::string expected;
  };
  const Case cases[] = {
      {"[" + kGood + R"(,{"time":"2024-01-03","open":1,"high":0.9,"low":0.5,"close":1},7])",
       "K线OHLC或成交量校验失败"},
      {"[7," + kGood + ",[1]]", "K线包含非法记录"},
      {"[" + kGood + "," + kGood + R"(,{"time":"2024-01-04","open":"x"}])",
       "K线日期存在重复或顺序异常"},
      {"[" + kGood +
           R"(,{"time":"2024-01-03","open":1,"high":2,"low":0.5,"close":1,)"
           R"("volume":[],"amount":{}},{"time":"2024-01-04","open":1,"high":2,)"
           R"("low":0.5,"close":1,"volume":[0]}])",
       "K线OHLC字段无效"},
      {R"({"time":"2024-01-02"})", "云端K线结构无效"},
      {"null", "云端K线结构无效"},
      {"[]", "[]"},
      {R"([{"trade_date":{"a":[1,{"b":"c"}]},"time":"x","open":1,"high":1,"low":1,"close":1,)"
       R"("extra":{"open":99,"deep":[[{"close":-1}]]}}])",
       R"([{"time":"{\"a\": [1, {\"b\": \"c\"}]}","date":"{\"a\": [1, ","open":1.0,"high":1.0,)"
       R"("low":1.0,"close":1.0,"volume":0.0,"amount":0.0}])"},
  };
  // In the last case trade_date comes before time, so its object, written as text, is the stamp,
  // and the date is that text's first ten characters. The nested open 99 and close -1 leave the
  // bar's own prices at 1.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.bars), c.expected) << c.bars;
}

TEST(BarSeriesReader, RepeatedMemberStartsOverAndTheWholeTextMustBeJson) {
  // The first "bars" alone would fail, as 1 is no object; the second replaces both its bars and
  // its failure.
  std::optional<BarDocument> document = read_bar_document(
      R"({"bars":[1],"saved_at":"s","bars":[)" + kGood + R"(],"saved_at":"t"})", "bars");
  ASSERT_TRUE(document);
  EXPECT_FALSE(document->failure);
  EXPECT_EQ(document->bars.size(), 1u);
  EXPECT_EQ(write_json(document->rest, JsonStyle::kCompact), R"({"saved_at":"t"})");
  EXPECT_FALSE(read_bar_document(R"({"bars":[)" + kGood + "]} x", "bars"));
  // A lone low surrogate is no character, so the whole text counts as not JSON.
  EXPECT_FALSE(read_bar_document(R"({"bars":[{"time":"\udc00","open":1}]})", "bars"));
  std::optional<BarDocument> absent = read_bar_document(R"({"other":[]})", "bars");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_member);
  EXPECT_EQ(absent->failure, "云端K线结构无效");
}

}  // namespace
}  // namespace corvanel
