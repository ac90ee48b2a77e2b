/*
 * Runs small JSON texts through read_bar_document() and compares what comes out: the rewritten
 * series, the failure's message or no document at all. The cases cover which failure wins, which
 * stamps count as real, and what a repeated, absent or malformed member does to the result.
 */
#include "market/normalized_bars.h"

#include <gtest/gtest.h>

namespace corvanel {
namespace {

// A valid bar without volume and amount. Put before a faulty one, it shows that a good start does
// not save the series.
const std::string kGood = R"({"time":"2024-01-02","open":1,"high":2,"low":0.5,"close":1.5})";

// What a bar series reads as: its bars written compactly, or its failure.
std::string outcome(const std::string& bars) {
  // The series is wrapped as a member, so any JSON value can be tried in its place, including null
  // or an object.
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
  // Several cases hold a second fault with another message, to prove the first one wins: the 0.9
  // high below open 1 hides the later 7, and a repeated stamp hides the open of "x". Empty
  // containers for volume and amount count as 0, so the fourth case fails only at [0]. In the
  // last, the nested open and close must leave the bar's own values alone.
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
      {R"([{"trade_date":{"a":[1,{"b":"c"}]},"time":"x","open":1,"high":1,"low":1,"close":1}])",
       "K线日期存在重复或顺序异常"},
      {R"([{"trade_date":" 2024-01-02 09:35 ","time":"x","open":1,"high":1,"low":1,"close":1,)"
       R"("extra":{"open":99,"deep":[[{"close":-1}]]}}])",
       R"([{"time":"2024-01-02 09:35","date":"2024-01-02","open":1.0,"high":1.0,)"
       R"("low":1.0,"close":1.0,"volume":0.0,"amount":0.0}])"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.bars), c.expected) << c.bars;
}

// A stamp that is no real date and clock time fails as a missing one does:
// the page would turn 30 February into 1 March and drop the bars whose
// times then no longer increase.
TEST(BarSeriesReader, StampsMustBeRealDatesAndClockTimes) {
  struct Case {
    const char* stamp;
    bool accepted;
  };
  // Pairs sit on both sides of a limit, such as 29 February in 2024 and in 2023. A full-width
  // digit takes three bytes in UTF-8, which moves the hyphens away from the byte positions where
  // they are expected.
  const Case cases[] = {
      {"2024-02-29", true},
      {"2024-01-02T09:35:00+08:00", true},
      {"2024-01-02 09:35", true},
      {"2024-01-02T09:35:07.250Z", true},
      {"2024-01-02T23:59:59-0530", true},
      {"2024-01-02T00:00+08", true},
      {"0001-01-01", true},
      {"2023-02-29", false},
      {"2024-02-30", false},
      {"2024-13-01", false},
      {"2024-00-10", false},
      {"2024-01-00", false},
      {"0000-01-01", false},
      {"9999-99-99", false},
      {"2024-01-02T25:00:00", false},
      {"2024-01-02T24:00", false},
      {"2024-01-02T09:60", false},
      {"2024-01-02T09:35:61", false},
      {"2024-01-02T09:35:00+25:00", false},
      {"2024-01-02T09:35:00.", false},
      {"2024-01-02T09", false},
      {"2024-01-02X09:35", false},
      {"2024-01-02 全天", false},
      {"2024-01-02T09:35:00+08:00x", false},
      {"\uff12\uff10\uff12\uff14-01-02", false},  // full-width digits
      {"2024-\uff10\uff11-02", false},
      {"20240102", false},
      {"2024/01/02", false},
      {"2024-1-2", false},
  };
  for (const Case& c : cases) {
    // The stamp goes into the JSON unescaped, so a case must not contain a quote or a backslash.
    std::string bar =
        std::string(R"([{"time":")") + c.stamp + R"(","open":1,"high":2,"low":0.5,"close":1.5}])";
    std::string result = outcome(bar);
    if (c.accepted) {
      // Tests only how the result begins; a failure message never starts like this.
      EXPECT_EQ(result.rfind(R"([{"time":")", 0), 0u) << c.stamp << ": " << result;
    } else {
      EXPECT_EQ(result, "K线日期存在重复或顺序异常") << c.stamp;
    }
  }
  // A number is no stamp either (20240102 is no date the page reads).
  EXPECT_EQ(outcome(R"([{"trade_date":20240102,"open":1,"high":1,"low":1,"close":1}])"),
            "K线日期存在重复或顺序异常");
}

// The first "bars" value fails on its 1, yet the later one must clear that failure and supply the
// only bar.
TEST(BarSeriesReader, RepeatedMemberStartsOverAndTheWholeTextMustBeJson) {
  std::optional<BarDocument> document = read_bar_document(
      R"({"bars":[1],"saved_at":"s","bars":[)" + kGood + R"(],"saved_at":"t"})", "bars");
  ASSERT_TRUE(document);
  EXPECT_FALSE(document->failure);
  EXPECT_EQ(document->bars.size(), 1u);
  EXPECT_EQ(write_json(document->rest, JsonStyle::kCompact), R"({"saved_at":"t"})");
  // The series is complete before the stray x, but the whole text is refused. The next case fails
  // on a lone surrogate escape, not on a rule for bars.
  EXPECT_FALSE(read_bar_document(R"({"bars":[)" + kGood + "]} x", "bars"));
  EXPECT_FALSE(read_bar_document(R"({"bars":[{"time":"\udc00","open":1}]})", "bars"));
  std::optional<BarDocument> absent = read_bar_document(R"({"other":[]})", "bars");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_member);
  // An absent member gives the same message as one that is no array; has_member tells the two
  // apart.
  EXPECT_EQ(absent->failure, "云端K线结构无效");
}

}  // namespace
}  // namespace corvanel
