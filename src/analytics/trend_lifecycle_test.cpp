/*
 * Checks trend detection and its statistics from the bottom up: exact sums and deviations first,
 * then value readers, bar preparation, ATR, detection, history comparison and peer selection.
 * Arithmetic is judged against rational numbers that carry no rounding error, while the other
 * stages use small worked examples whose results can be followed by hand. Shared builders turn
 * lists of closes into dated rows and make events with chosen durations and amplitudes. Many
 * comparisons use exact equality on doubles or on serialized text, so a changed order of
 * operations or keys can fail a test.
 */
#include "analytics/trend_lifecycle.h"

#include <cmath>
#include <limits>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/multiprecision/cpp_int.hpp>

#include "analytics/exact_math.h"
#include "core/errors.h"

namespace corvanel {
namespace {

using boost::multiprecision::cpp_rational;
using namespace trend_internal;
using ::testing::ElementsAre;

constexpr double kInf = std::numeric_limits<double>::infinity();

// True when `rounded` is the double nearest to `exact`, ties to even.
bool is_nearest(const cpp_rational& exact, double rounded) {
  // A double converts to a rational without loss, so the midpoints to both neighbours are exact.
  // Anything strictly between them rounds to this double. The argument must be finite, since a
  // rational cannot hold infinity.
  cpp_rational r(rounded);
  cpp_rational below = (cpp_rational(std::nextafter(rounded, -kInf)) + r) / 2;
  cpp_rational above = (cpp_rational(std::nextafter(rounded, kInf)) + r) / 2;
  if (exact > below && exact < above) return true;
  int exponent;
  // For a normal double, frexp and a scaling by 2^53 turn the significand into an integer whose
  // lowest bit decides a tie. An exact midpoint is accepted only when that bit is zero.
  bool even = (static_cast<long long>(std::ldexp(std::frexp(rounded, &exponent), 53)) & 1) == 0;
  return even && (exact == below || exact == above);
}

// ---------------------------------------------------------------------------
// Exact arithmetic

TEST(ExactSum, RoundsTheTrueSumOnce) {
  struct Case {
    std::vector<double> values;
    double expected;
  };
  // Doubles near 1e16 are 2 apart, so 1e16 + 1 is a tie that would round down to 1e16. The extra
  // 1e-16 pushes the true sum past the midpoint and the answer becomes 1e16 + 2. In the 1e308 case
  // the first two terms overflow although the full sum fits.
  const Case cases[] = {
      {{}, 0.0},
      {{1e16, 1.0, -1e16}, 1.0},                    // naive: 0.0
      {{0.1, 0.2, 0.3}, 0.6},                       // naive: 0.6000000000000001
      {{1e-16, 1.0, 1e16}, 1.0000000000000002e16},  // half-way across partials
      {{1e308, 1e308, -1e308}, 1e308},              // partial sums overflow
      {{2.5, kInf}, kInf},
  };
  for (const Case& c : cases) EXPECT_EQ(exact_sum(c.values), c.expected);
  // Opposite infinities have no sum. NaN is unequal to itself, so this case cannot go in the
  // table.
  EXPECT_TRUE(std::isnan(exact_sum(std::vector<double>{kInf, -kInf})));
}

// The fixed seed makes a failure repeatable. Exponents from -60 to 60 mix magnitudes so widely
// that plain addition would drop low bits, and the set sizes cycle from 1 to 25.
TEST(ExactSum, IsCorrectlyRoundedOnRandomSets) {
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-60, 60);
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<double> values;
    cpp_rational exact = 0;
    for (int i = 0; i < 1 + trial % 25; ++i) {
      values.push_back(std::ldexp(mantissa(random), exponent(random)));
      // The rational total takes the stored double, not the value before scaling, so both sums see
      // identical inputs.
      exact += cpp_rational(values.back());
    }
    double sum = exact_sum(values);
    ASSERT_TRUE(is_nearest(exact, sum)) << "trial " << trial;
    // A sum rounded once from the true total cannot depend on the order of its terms, so the
    // reversed set must give the same bits.
    std::reverse(values.begin(), values.end());
    EXPECT_EQ(exact_sum(values), sum);
  }
}

// Population variance, divided by n rather than n - 1, with no rounding at any step. The values
// must be finite and non-empty.
cpp_rational exact_variance(const std::vector<double>& values) {
  cpp_rational mean = 0;
  for (double v : values) mean += cpp_rational(v);
  mean /= values.size();
  cpp_rational squares = 0;
  for (double v : values) squares += (cpp_rational(v) - mean) * (cpp_rational(v) - mean);
  return squares / values.size();
}

// The double r is sqrt(variance) correctly rounded when the variance lies
// between the squares of the midpoints to r's neighbours.
bool is_nearest_root(const cpp_rational& variance, double r) {
  // Comparing squares avoids taking a root, which a rational could not represent in general. The
  // result must not be negative. At zero the lower neighbour is zero itself, so a zero variance
  // passes.
  cpp_rational below = (cpp_rational(std::nextafter(r, 0.0)) + cpp_rational(r)) / 2;
  cpp_rational above = (cpp_rational(std::nextafter(r, kInf)) + cpp_rational(r)) / 2;
  return below * below <= variance && variance <= above * above;
}

// The two-pass method rounds the mean, each square and the running total before the root. For
// these three returns the errors survive into the result, so the test shows that replacing the
// exact routine would change output.
TEST(ExactPopulationDeviation, DiffersFromTwoPassDoublesWhereTheyRoundTwice) {
  std::vector<double> returns = {-0.0366, -0.0364, -0.0049};
  double mean = (returns[0] + returns[1] + returns[2]) / 3;
  double squares = 0;
  for (double r : returns) squares += (r - mean) * (r - mean);
  double two_pass = std::sqrt(squares / 3);
  double exact = exact_population_deviation(returns);
  EXPECT_EQ(exact, 0.014896606623284677);
  EXPECT_NE(two_pass, exact);
  EXPECT_TRUE(is_nearest_root(exact_variance(returns), exact));
}

// Normal draws with a spread of 0.02 resemble daily returns, and the sizes run from 2 to 71.
TEST(ExactPopulationDeviation, IsCorrectlyRoundedOnRandomSets) {
  std::mt19937_64 random(11);
  std::normal_distribution<double> daily(0.0, 0.02);
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<double> values;
    for (int i = 0; i < 2 + trial % 70; ++i) values.push_back(daily(random));
    double deviation = exact_population_deviation(values);
    ASSERT_TRUE(is_nearest_root(exact_variance(values), deviation)) << "trial " << trial;
  }
}

TEST(ExactPopulationDeviation, EdgeValues) {
  EXPECT_EQ(exact_population_deviation(std::vector<double>{3.0, 3.0, 3.0}), 0.0);
  EXPECT_EQ(exact_population_deviation(std::vector<double>{0.0, 0.0}), 0.0);
  // The mean is 2 and both squared differences are 1, so dividing by n gives 1. Dividing by n - 1
  // would give the root of 2.
  EXPECT_EQ(exact_population_deviation(std::vector<double>{1.0, 3.0}), 1.0);
  // An empty set and a set with an infinity both report NaN instead of throwing, so callers have
  // to test the result.
  EXPECT_TRUE(std::isnan(exact_population_deviation(std::vector<double>{})));
  EXPECT_TRUE(std::isnan(exact_population_deviation(std::vector<double>{1.0, kInf})));
  // Subnormal spread: still a correctly rounded result.
  std::vector<double> tiny = {0.0, 4.9406564584124654e-324 * 3};
  // The true deviation is 1.5 times the smallest subnormal, exactly halfway between two doubles.
  // The bounds in is_nearest_root are inclusive, so either neighbour passes.
  EXPECT_TRUE(is_nearest_root(exact_variance(tiny), exact_population_deviation(tiny)));
}

// ---------------------------------------------------------------------------
// Readers

TEST(DateText, AcceptsTheIsoFormsAndRefusesTheRest) {
  // An empty string stands for "no date". The calendar is checked as well as the shape: 29
  // February passes in 2024 and fails in 2023. An integer such as 20240531 is read as a compact
  // date, but the same value as a double is not.
  const std::pair<Json, std::string> cases[] = {
      {"2024-05-31", "2024-05-31"},
      {20240531, "2024-05-31"},
      {"20240531", "2024-05-31"},
      {"  2024-05-31  ", "2024-05-31"},
      {"2024-05-31 15:00:00", "2024-05-31"},
      {"2024-05-31T15:00:00+08:00", "2024-05-31"},
      {"20240531T150000", "2024-05-31"},
      {"20240531 15:30:00.250Z", "2024-05-31"},
      {"20240531T1500-0530", "2024-05-31"},
      {"2024-02-29", "2024-02-29"},
      {"2024/05/31", ""},
      {"2024-5-31", ""},
      {"2024-02-30", ""},
      {"2023-02-29", ""},
      {"0000-01-01", ""},
      {"20240531T25", ""},
      {"20240531T", ""},
      {" 20240531T150000", ""},  // the date-time reading is not trimmed
      {"n/a", ""},
      {"", ""},
      {0, ""},
      {0.0, ""},
      {false, ""},
      {true, ""},
      {nullptr, ""},
      {20240531.0, ""},  // its text form is 20240531.0
      {Json::array({"2024-05-31"}), ""},
  };
  for (const auto& [value, expected] : cases) {
    // The dumped value in the message identifies the failing row of the table.
    EXPECT_EQ(date_text(value), expected) << value.dump();
  }
}

TEST(Number, ReadsNumbersNumericTextsAndBooleans) {
  // Surrounding whitespace, a leading sign and a missing digit group on one side of the point are
  // accepted; separators, hexadecimal and incomplete exponents are not. Underflow to zero still
  // counts as a number, whereas overflow, NaN and infinity are refused.
  const std::pair<Json, std::optional<double>> cases[] = {
      {10.5, 10.5},
      {7, 7.0},
      {" 10.5 ", 10.5},
      {"\t-3e2\n", -300.0},
      {"+.5", 0.5},
      {"5.", 5.0},
      {"1e-400", 0.0},  // underflows to zero, still a number
      {true, 1.0},
      {false, 0.0},
      {"1e400", std::nullopt},
      {"NaN", std::nullopt},
      {"inf", std::nullopt},
      {"Infinity", std::nullopt},
      {"1,5", std::nullopt},
      {"0x10", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"1e", std::nullopt},
      {"abc", std::nullopt},
      {nullptr, std::nullopt},
      {Json::array({1}), std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {kInf, std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(number(value), expected) << value.dump();
  }
  // float_value keeps the non-finite results that number() turns into no value. "1e400" therefore
  // reads as infinity here although the table above refuses it.
  EXPECT_TRUE(std::isnan(*float_value(" nan ")));
  EXPECT_EQ(float_value("-Infinity"), -kInf);
  EXPECT_EQ(float_value("1e400"), kInf);
  EXPECT_EQ(float_value("infinite"), std::nullopt);
  EXPECT_TRUE(finite_positive("0.01"));
  // Zero is refused along with negatives, since the test is strictly greater than zero.
  EXPECT_FALSE(finite_positive(0));
  EXPECT_FALSE(finite_positive("-1"));
  EXPECT_FALSE(finite_positive("NaN"));
}

// ---------------------------------------------------------------------------
// Preparation

Json row(Json date, Json open, Json high, Json low, Json close) {
  // Parameters are Json so that a test can pass numbers, texts or null in any column.
  return Json{{"date", date}, {"open", open}, {"high", high}, {"low", low}, {"close", close}};
}

TEST(PrepareDailyBars, DropsUnusableRowsSilently) {
  // Most bad rows break a single rule, so a check that goes missing lets an extra bar through. The
  // date sources are tried in turn: an empty or zero date falls through to the next one, but a
  // non-empty text that isn't a date makes the row unusable.
  Json rows = Json::array({
      row("2024-05-02", 10, 11, 9, "  10.5 "),                               // kept
      row("2024-05-03", "NaN", 11, 9, 10),                                   // NaN text
      row("2024-05-06", 0, 11, 9, 10),                                       // zero
      row("2024-05-07", -1, 11, 9, 10),                                      // negative
      row("2024-05-08", 10, 10.5, 9, 11),                                    // high < close
      row("2024-05-09", 10, 11, 10.2, 10.5),                                 // low > open
      row("2024-05-10", 10, 11, 9, nullptr),                                 // null close
      Json{{"date", "2024-05-13"}, {"open", 10}, {"high", 11}, {"low", 9}},  // no close
      row("n/a", 10, 11, 9, 10),                                             // no date
      Json{{"date", "n/a"},
           {"trade_date", "2024-05-14"},
           {"open", 10},
           {"high", 11},
           {"low", 9},
           {"close", 10}},  // first non-empty date source is not a date
      Json{{"date", ""},
           {"trade_date", "2024-05-15"},
           {"open", 10},
           {"high", 11},
           {"low", 9},
           {"close", 10}},  // empty date falls through to trade_date
      Json{{"date", 0},
           {"trade_date", nullptr},
           {"time", "2024-05-16 15:00:00"},
           {"open", 1},
           {"high", 1},
           {"low", 1},
           {"close", 1}},
      42,
      "2024-05-17",
      nullptr,
  });
  std::vector<DailyBar> bars = prepare_daily_bars(rows);
  // ElementsAre fixes both the count and the order. The padded text "  10.5 " must arrive as the
  // number 10.5.
  EXPECT_THAT(
      bars, ElementsAre(DailyBar{"2024-05-02", 10, 11, 9, 10.5},
                        DailyBar{"2024-05-15", 10, 11, 9, 10}, DailyBar{"2024-05-16", 1, 1, 1, 1}));
}

TEST(PrepareDailyBars, SortsAndKeepsTheLastUsableRowOfADate) {
  // 31 May appears three times, once as an integer date. The second row replaces the first, while
  // the third has its low above its high and must not displace a usable bar.
  Json rows = Json::array({
      row("2024-06-03", 20, 21, 19, 20),
      row("2024-05-31", 10, 11, 9, 10),
      row(20240531, 12, 13, 11, 12),      // same date, later: wins
      row("2024-05-31", 12, 11, 13, 12),  // same date, unusable: ignored
      Json{{"date", "2024-05-30"},
           {"open", 5},
           {"high", 5},
           {"low", 5},
           {"close", 5},
           {"volume", 100},
           {"amount", 500}},
  });
  std::vector<DailyBar> bars = prepare_daily_bars(rows);
  EXPECT_THAT(
      bars, ElementsAre(DailyBar{"2024-05-30", 5, 5, 5, 5}, DailyBar{"2024-05-31", 12, 13, 11, 12},
                        DailyBar{"2024-06-03", 20, 21, 19, 20}));
  // Integer inputs come out as doubles, and columns beyond the date and four prices are dropped.
  EXPECT_EQ(write_json(bar_to_json(bars[0]), JsonStyle::kCompact),
            R"({"date":"2024-05-30","open":5.0,"high":5.0,"low":5.0,"close":5.0})");

  // Preparing bars that are already prepared must change nothing, so callers can feed the output
  // back in.
  Json again = Json::array();
  for (const DailyBar& bar : bars) again.push_back(bar_to_json(bar));
  EXPECT_EQ(prepare_daily_bars(again), bars);

  // The cut-off date is inclusive, leaving 30 and 31 May. An unreadable or empty cut-off means no
  // cut at all, not an empty result.
  EXPECT_EQ(prepare_daily_bars(rows, "2024-05-31").size(), 2u);
  EXPECT_EQ(prepare_daily_bars(rows, "20240531").back().date, "2024-05-31");
  EXPECT_EQ(prepare_daily_bars(rows, "not a date").size(), 3u);
  EXPECT_EQ(prepare_daily_bars(rows, "").size(), 3u);
  EXPECT_TRUE(prepare_daily_bars(Json::object()).empty());
  EXPECT_TRUE(prepare_daily_bars(Json::array()).empty());
}

// ---------------------------------------------------------------------------
// Wilder ATR

std::vector<DailyBar> bars_of(const std::vector<std::array<double, 3>>& high_low_close) {
  // The open is set to the close, which always lies inside the given high and low here.
  std::vector<DailyBar> bars;
  int day = 0;
  for (auto [high, low, close] : high_low_close) {
    char date[32];
    // Using 28 days per month keeps each date valid without calendar logic. Twelve such months
    // allow 336 bars.
    std::snprintf(date, sizeof date, "2020-%02d-%02d", 1 + day / 28, 1 + day % 28);
    bars.push_back({date, close, high, low, close});
    ++day;
  }
  return bars;
}

// The true ranges are 1.0, 0.5 and 1.2, so the seed is 2.7 ÷ 3 = 0.9 and the first fraction 0.9 ÷
// 10.9 = 0.0826. The next range is 1.0, giving (2 × 0.9 + 1.0) ÷ 3 = 0.9333, or 0.0933 of the
// close of 10.
TEST(WilderAtr, FollowsTheWorkedExample) {
  auto bars = bars_of({{10.0, 9.0, 9.5}, {10.0, 9.6, 9.8}, {11.0, 10.4, 10.9}, {10.5, 9.9, 10.0}});
  std::vector<AtrBar> atr = add_wilder_atr_pct(bars, 3);
  ASSERT_EQ(atr.size(), 4u);
  EXPECT_FALSE(atr[0].atr_pct);
  EXPECT_FALSE(atr[1].atr_pct);
  // Written as subtractions rather than as 0.5, 1.2 and 1.0, so that rounding matches and the
  // exact comparisons below hold.
  double tr1 = 10.0 - 9.5, tr2 = 11.0 - 9.8, tr3 = 10.9 - 9.9;
  std::vector<double> seed_ranges = {1.0, tr1, tr2};
  double seed = exact_sum(seed_ranges) / 3;
  EXPECT_EQ(*atr[2].atr_pct, seed / 10.9);
  EXPECT_NEAR(*atr[2].atr_pct, 0.082569, 1e-6);
  EXPECT_EQ(*atr[3].atr_pct, ((3 - 1) * seed + tr3) / 3 / 10.0);
  EXPECT_NEAR(*atr[3].atr_pct, 0.093333, 1e-6);
  EXPECT_EQ(atr[3].date, bars[3].date);
  // Bars before the seed carry an explicit null in JSON.
  EXPECT_EQ(bar_to_json(atr[0])["atr_pct"], nullptr);
}

TEST(WilderAtr, SeedsAfterAFullPeriodAndChecksThePeriod) {
  std::vector<std::array<double, 3>> rows;
  for (int i = 0; i < 20; ++i) rows.push_back({10.0 + i % 3, 9.0, 9.5 + (i % 2)});
  auto bars = bars_of(rows);
  // With the default period, nineteen bars are one short, so no bar may have a value. The
  // twentieth bar then gets the first one.
  auto nineteen = add_wilder_atr_pct(std::span(bars).first(19));
  EXPECT_TRUE(std::none_of(nineteen.begin(), nineteen.end(), [](auto& b) { return b.atr_pct; }));
  auto twenty = add_wilder_atr_pct(bars);
  std::vector<double> ranges = {bars[0].high - bars[0].low};
  for (int i = 1; i < 20; ++i) {
    // The true range also looks back to the previous close, so a gap between days counts. The
    // first bar has no predecessor and uses high minus low alone.
    ranges.push_back(
        std::max({bars[i].high - bars[i].low, std::fabs(bars[i].high - bars[i - 1].close),
                  std::fabs(bars[i].low - bars[i - 1].close)}));
  }
  EXPECT_FALSE(twenty[18].atr_pct);
  EXPECT_EQ(*twenty[19].atr_pct, exact_sum(ranges) / 20 / bars[19].close);

  // The smallest accepted period is 2. FAIL is reached only if the call returns without throwing.
  try {
    add_wilder_atr_pct(bars, 1);
    FAIL() << "period 1 accepted";
  } catch (const ValidationError& error) {
    EXPECT_STREQ(error.what(), "ATR周期必须不少于2");
  }
  EXPECT_NO_THROW(add_wilder_atr_pct(bars, 2));
}

// ---------------------------------------------------------------------------
// Detection

// Bars on consecutive dates with high = close + 0.1 and low = close - 0.1.
Json close_rows(const std::vector<double>& closes, double spread = 0.1) {
  Json rows = Json::array();
  for (size_t i = 0; i < closes.size(); ++i) {
    char date[32];
    // The date formula matches day(), so a bar's index in the closes can be turned into its
    // expected date.
    std::snprintf(date, sizeof date, "2021-%02zu-%02zu", 1 + i / 28, 1 + i % 28);
    rows.push_back(row(date, closes[i], closes[i] + spread, closes[i] - spread, closes[i]));
  }
  return rows;
}

std::vector<double> worked_closes() {
  // Bars 0 to 19 are flat and give the ATR its full period. The moves then start at bar 20, with
  // the low of 97 at bar 21, the high of 110 at bar 25 and the later low of 101 at bar 28.
  std::vector<double> closes(20, 100.0);
  for (double c : {98, 97, 99, 102, 106, 110, 107, 104, 101, 103, 104}) closes.push_back(c);
  return closes;
}

// day(27) is 2021-01-28 and day(28) is 2021-02-01, because each month holds 28 bars.
std::string day(int i) {
  char date[32];
  std::snprintf(date, sizeof date, "2021-%02d-%02d", 1 + i / 28, 1 + i % 28);
  return date;
}

// The rise runs from 97 to 110. At bar 26 the close of 107 is only 2.7% below the high, but 104 at
// bar 27 is 5.45% below and passes the 5% threshold. The extreme stays at bar 25 while the
// confirmation falls two bars later.
TEST(DetectTrends, ShortLevelOfTheWorkedExample) {
  auto events = detect_trends("XSHG:600519", close_rows(worked_closes()), DEFAULT_CONFIGS[0]);
  ASSERT_EQ(events.size(), 2u);
  const TrendEvent& up = events[0];
  EXPECT_EQ(up.direction, TrendDirection::kUp);
  EXPECT_EQ(up.status, TrendStatus::kCompleted);
  EXPECT_EQ(up.start_date.view(), day(21));
  EXPECT_EQ(up.extreme_date.view(), day(25));
  EXPECT_EQ(up.confirmation_date.view(), day(27));
  // Both ends count, so bars 21 to 25 make five days. The days until confirmation are not part of
  // a completed trend.
  EXPECT_EQ(up.trading_days, 5);
  EXPECT_EQ(up.start_price, 97);
  EXPECT_EQ(up.extreme_price, 110);
  EXPECT_EQ(up.current_price, 104);
  EXPECT_EQ(up.amplitude_pct, (110.0 / 97 - 1) * 100);
  EXPECT_NEAR(up.amplitude_pct, 13.402, 1e-3);
  EXPECT_EQ(up.threshold_pct, 5.0);
  EXPECT_NEAR(up.counter_move_pct, 5.455, 1e-3);
  // This measures from the start to the price at confirmation, 104 ÷ 97 - 1, unlike the amplitude,
  // which runs to the extreme.
  EXPECT_NEAR(up.current_amplitude_pct, 7.216, 1e-3);
  EXPECT_EQ(up.phase, TrendPhase::kConfirmedReversal);

  const TrendEvent& down = events[1];
  EXPECT_EQ(down.direction, TrendDirection::kDown);
  EXPECT_EQ(down.status, TrendStatus::kOngoing);
  EXPECT_EQ(down.start_date, up.extreme_date);  // consecutive events chain
  EXPECT_EQ(down.start_price, up.extreme_price);
  EXPECT_EQ(down.extreme_date.view(), day(28));
  EXPECT_TRUE(down.confirmation_date.empty());
  // A running trend is counted to the last bar, not to its extreme: bars 25 to 30 make six days.
  EXPECT_EQ(down.trading_days, 6);
  EXPECT_NEAR(down.amplitude_pct, 8.182, 1e-3);
  // The counter move goes from the low of 101 up to the last close of 104, about 2.97%. That is
  // under the threshold, so the trend is still running and its phase is a rebound.
  EXPECT_EQ(down.counter_move_pct, (104.0 / 101 - 1) * 100);
  EXPECT_NEAR(down.current_amplitude_pct, 5.455, 1e-3);
  EXPECT_EQ(down.phase, TrendPhase::kRebound);
}

// The same closes at the medium level need a 10% reversal. The deepest fall, from 110 to 101, is
// 8.18%, so the rise stays open and spans bars 21 to 30.
TEST(DetectTrends, MediumLevelOfTheWorkedExample) {
  auto events = detect_trends("X", close_rows(worked_closes()), DEFAULT_CONFIGS[1]);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].direction, TrendDirection::kUp);
  EXPECT_EQ(events[0].status, TrendStatus::kOngoing);
  EXPECT_EQ(events[0].start_date.view(), day(21));
  EXPECT_EQ(events[0].extreme_date.view(), day(25));
  EXPECT_EQ(events[0].trading_days, 10);
  EXPECT_EQ(events[0].threshold_pct, 10.0);
  EXPECT_NEAR(events[0].counter_move_pct, 5.455, 1e-3);
  EXPECT_EQ(events[0].phase, TrendPhase::kPullback);
  // The final argument turns off running trends, and this series has no completed one at the
  // medium level.
  EXPECT_TRUE(
      detect_trends("X", close_rows(worked_closes()), DEFAULT_CONFIGS[1], {}, false).empty());
}

TEST(DetectTrends, MappingFormKeepsTheFieldOrder) {
  auto events = detect_trends("XSHG:600519", close_rows(worked_closes()), DEFAULT_CONFIGS[0]);
  Json running = events[1].to_dict();
  std::vector<std::string> keys;
  // Iteration follows insertion order, so this list checks the layout that serialized output will
  // have.
  for (const auto& item : running.items()) keys.push_back(item.key());
  EXPECT_THAT(keys,
              ElementsAre("stock_code", "level", "level_label", "direction", "start_date",
                          "start_price", "extreme_date", "extreme_price", "confirmation_date",
                          "trading_days", "amplitude_pct", "threshold_pct", "counter_move_pct",
                          "current_price", "status", "current_amplitude_pct", "phase"));
  EXPECT_EQ(running["confirmation_date"], nullptr);
  // A whole day count is written without a decimal point, although the event holds trading_days in
  // a field that can also be NaN.
  EXPECT_EQ(write_json(running["trading_days"]), "6");
  EXPECT_EQ(running["level_label"], "短期");
  EXPECT_EQ(running["phase"], "rebound");
  EXPECT_EQ(events[0].to_dict()["confirmation_date"], day(27));

  // Reading an event back and writing it again must reproduce the same mapping. An unknown
  // direction gives no event rather than a default one.
  auto back = event_from_dict(events[0].to_dict());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->to_dict(), events[0].to_dict());
  EXPECT_FALSE(event_from_dict(
      Json{{"direction", "sideways"}, {"status", "completed"}, {"level", "short"}}));
}

TEST(DetectTrends, TooLittleData) {
  // Twenty-one bars swinging between 100 and 101 produce nothing. One more bar at 150 is a large
  // enough move, which shows that the earlier result was not caused by the bar count alone.
  std::vector<double> closes(21, 100.0);
  for (size_t i = 0; i < closes.size(); ++i) closes[i] += i % 2;
  EXPECT_TRUE(detect_trends("X", close_rows(closes), DEFAULT_CONFIGS[0]).empty());
  closes.push_back(150.0);
  EXPECT_FALSE(detect_trends("X", close_rows(closes), DEFAULT_CONFIGS[0]).empty());
  EXPECT_TRUE(detect_trends("X", Json::array(), DEFAULT_CONFIGS[0]).empty());
  // Never moving by the floor: nothing runs.
  std::vector<double> calm(60, 100.0);
  // The closes cycle through 100, 100.5 and 101, a swing of at most 1% against a 5% floor.
  for (size_t i = 0; i < calm.size(); ++i) calm[i] += (i % 3) * 0.5;
  EXPECT_TRUE(detect_trends("X", close_rows(calm), DEFAULT_CONFIGS[0]).empty());
}

TEST(DetectTrends, FlatStartWaitsForAPositiveAtr) {
  // While high, low and close are all equal the true range is zero. From bar 25 the closes rise
  // 101, 103, 106, 108, and 108 is the first to lie 5% above 101, since 106 is only 4.95% higher.
  std::vector<double> closes(25, 100.0);
  for (double c : {101, 103, 106, 108}) closes.push_back(c);
  Json rows = close_rows(closes, 0.0);  // high = low = close: zero ATR at first
  auto events = detect_trends("X", rows, DEFAULT_CONFIGS[0]);
  ASSERT_EQ(events.size(), 1u);
  // The first positive ATR fraction is at bar 25 (close 101): the search
  // starts there, so bar 25 is the low candidate.
  EXPECT_EQ(events[0].start_date.view(), day(25));
  EXPECT_EQ(events[0].trading_days, 4);
}

TEST(DetectTrends, EqualLowsStartAtTheLaterBar) {
  // The low of 97 occurs at bars 20 and 22. The later one is taken as the start, so a tie shortens
  // the trend instead of extending it backwards.
  std::vector<double> closes(20, 100.0);
  for (double c : {97, 99, 97, 98, 104}) closes.push_back(c);
  auto events = detect_trends("X", close_rows(closes), DEFAULT_CONFIGS[0]);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].start_date.view(), day(22));
  EXPECT_EQ(events[0].status, TrendStatus::kOngoing);
}

// Events seen as of a date must not depend on later bars. The cuts fall during the first rise, on
// its confirmation, in the following decline and at the new high of 115.
TEST(DetectTrends, AsOfDateEqualsACutSeries) {
  std::vector<double> closes = worked_closes();
  for (double c : {108, 112, 115, 109, 104, 100}) closes.push_back(c);
  Json rows = close_rows(closes);
  for (int cut : {24, 27, 29, 33}) {
    // The extra 1 includes the cut bar itself, matching the inclusive cut-off date.
    std::vector<double> head(closes.begin(), closes.begin() + cut + 1);
    auto expected = detect_trends("X", close_rows(head), DEFAULT_CONFIGS[0]);
    auto actual = detect_trends("X", rows, DEFAULT_CONFIGS[0], day(cut));
    ASSERT_EQ(actual.size(), expected.size()) << cut;
    for (size_t i = 0; i < actual.size(); ++i)
      EXPECT_EQ(actual[i].to_dict(), expected[i].to_dict());
  }
  // Descending, duplicated rows: same events as the prepared series.
  Json shuffled = Json::array();
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) shuffled.push_back(*it);
  // A false row for day 3 is appended and then the true one again. The last usable row of a date
  // wins, so the series is restored only if this order is kept.
  shuffled.push_back(row(day(3), 1, 1, 1, 1));
  shuffled.push_back(rows[3]);
  auto a = detect_trends("X", rows, DEFAULT_CONFIGS[0]);
  auto b = detect_trends("X", shuffled, DEFAULT_CONFIGS[0]);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].to_dict(), b[i].to_dict());
}

// With a threshold of 100%, an uptrend would need the price to fall to zero before it could be
// confirmed. Even the drop from 250 to 1 is 99.6%, so whatever starts must stay open.
TEST(DetectTrends, CeilingThresholdNeverConfirms) {
  TrendConfig wide{"wide", "宽", 1.0, 2.0, 1.0};
  std::vector<double> closes(20, 100.0);
  for (double c : {50, 120, 250, 10, 1}) closes.push_back(c);
  auto events = detect_trends("X", close_rows(closes, 0.0), wide);
  for (const TrendEvent& e : events) EXPECT_EQ(e.status, TrendStatus::kOngoing);
}

// The ATR fraction is multiplied by 2 for the short level and 4 for the medium one, then held
// between a floor and 1.0. At 0.01 both levels use their floors of 0.05 and 0.1. At 0.3 the medium
// product of 1.2 is capped at 1.0.
TEST(Threshold, FloorsCeilingsAndUnusableAtr) {
  const TrendConfig& s = DEFAULT_CONFIGS[0];
  const TrendConfig& m = DEFAULT_CONFIGS[1];
  EXPECT_EQ(threshold(0.01, s), 0.05);
  EXPECT_EQ(threshold(0.01, m), 0.1);
  // Spelled as a product because 2.0 * 0.03 has to match bit for bit.
  EXPECT_EQ(threshold(0.03, s), 2.0 * 0.03);
  EXPECT_EQ(threshold(0.03, m), 4.0 * 0.03);
  EXPECT_EQ(threshold(0.3, s), 2.0 * 0.3);
  EXPECT_EQ(threshold(0.3, m), 1.0);
  // Without a usable ATR, whether absent, negative or NaN, the floor applies.
  EXPECT_EQ(threshold(std::nullopt, s), 0.05);
  EXPECT_EQ(threshold(-1.0, m), 0.1);
  EXPECT_EQ(threshold(std::numeric_limits<double>::quiet_NaN(), m), 0.1);
}

// ---------------------------------------------------------------------------
// History statistics

TrendEvent history(std::string code, double days, double amplitude,
                   TrendDirection direction = TrendDirection::kUp, std::string level = "short",
                   TrendStatus status = TrendStatus::kCompleted) {
  // Sets only the fields that the history comparison uses. The defaults describe a completed
  // short-level uptrend, which matches current_trend, so a test overrides just the field that
  // should exclude an event.
  TrendEvent e;
  e.stock_code = std::move(code);
  e.level = std::move(level);
  e.direction = direction;
  e.status = status;
  e.trading_days = days;
  e.amplitude_pct = amplitude;
  return e;
}

TrendEvent current_trend(double days, double amplitude) {
  // The code "SELF" differs from the pool's codes, so the rule against comparing a stock with
  // itself does not empty the pool.
  TrendEvent e = history("SELF", days, amplitude);
  e.status = TrendStatus::kOngoing;
  return e;
}

// Five events are far below the minimum, so there is no label or percentile, but the
// remaining-life and joint blocks are still filled. At day 6 the survivors have 2, 4 and 6 days
// left, which gives the median and mean of 4.
TEST(Statistics, WorkedExample) {
  std::vector<TrendEvent> pool;
  const double durations[] = {3, 5, 8, 10, 12};
  const double amplitudes[] = {5, 12, 9, 20, 15};
  for (int i = 0; i < 5; ++i)
    pool.push_back(history("P" + std::to_string(i), durations[i], amplitudes[i]));
  Json result = analyze_against_history(current_trend(6, 10), pool);
  EXPECT_EQ(result["sufficient"], false);
  EXPECT_EQ(result["position_label"], "样本不足");
  EXPECT_FALSE(result.contains("distributions"));
  EXPECT_EQ(percentile(durations, 6), 40.0);
  EXPECT_EQ(percentile(amplitudes, 10), 40.0);
  // Comparing the whole text pins the key order and number format too. The p90 is 4 × 0.2 + 6 ×
  // 0.8, which rounds to 5.6000000000000005 in doubles.
  EXPECT_EQ(
      write_json(result["remaining_life"]),
      R"({"sufficient": false, "sample_size": 3, "peer_count": 3, "survival_rate_pct": 60.0, )"
      R"("method": "conditioned_on_surviving_to_current_day", "quantiles": {"p25": 3.0, )"
      R"("p50": 4.0, "p75": 5.0, "p90": 5.6000000000000005}, "mean": 4.0})");
  // Only the pairs 10 and 20, and 12 and 15, reach both 6 days and 10%. Two of five give a rate of
  // 40, a rank of 60, and remaining lives of 4 and 6 days.
  const Json& joint = result["joint_position"];
  EXPECT_EQ(joint["population_size"], 5);
  EXPECT_EQ(joint["matched_sample_size"], 2);
  EXPECT_EQ(joint["achievement_rate_pct"], 40.0);
  EXPECT_EQ(joint["percentile"], 60.0);
  EXPECT_EQ(write_json(joint["criteria"]), R"({"duration_gte": 6, "amplitude_gte": 10.0})");
  EXPECT_EQ(joint["remaining_life"]["quantiles"]["p50"], 5.0);
  EXPECT_EQ(joint["remaining_life"]["mean"], 5.0);
}

TEST(Statistics, QuantilesAndLabels) {
  // The input is out of order on purpose, since the summary has to sort its own copy.
  EXPECT_EQ(write_json(quantile_summary({40, 10, 30, 20})),
            R"({"p25": 17.5, "p50": 25.0, "p75": 32.5, "p90": 37.0})");
  EXPECT_EQ(quantile_summary({}), Json::object());
  EXPECT_EQ(linear_quantile(std::vector<double>{7.0}, 0.9), 7.0);
  // Each entry is duration rank, amplitude rank and label. The pairs near 25, 75 and 90 check
  // which side of each limit is inclusive, and 10 with 90 checks that the extreme label wins over
  // the fast one.
  const std::tuple<double, double, const char*> labels[] = {
      {95, 10, "单项极端"},       {10, 80, "快速行情"},     {80, 10, "缓慢行情"},
      {80, 80, "历史较成熟位置"}, {10, 10, "历史较早位置"}, {50, 80, "历史常见区间"},
      {10, 90, "单项极端"},       {75, 24.9, "缓慢行情"},   {25, 75, "历史常见区间"},
  };
  for (auto [d, a, label] : labels) EXPECT_EQ(position_label(d, a), label) << d << " " << a;
}

TEST(Statistics, Histograms) {
  std::vector<double> one_to_twenty;
  for (int v = 1; v <= 20; ++v) one_to_twenty.push_back(v);
  Json h = histogram_summary(one_to_twenty);
  EXPECT_EQ(h["min"], 1.0);
  EXPECT_EQ(h["max"], 20.0);
  // The rank is 19 × 0.95 = 18.05, which lies between 19 and 20 and interpolates to 19.05. Only
  // the 20 exceeds it.
  EXPECT_NEAR(h["display_max"].get<double>(), 19.05, 1e-12);
  EXPECT_EQ(h["sample_size"], 20);
  EXPECT_EQ(h["overflow_count"], 1);
  ASSERT_EQ(h["buckets"].size(), 16u);
  std::vector<int> counts;
  for (const Json& b : h["buckets"]) counts.push_back(b["count"].get<int>());
  // Buckets are about 1.128 wide, slightly more than the step between values, so now and then one
  // holds two. These counts add up to 19, and the overflow supplies the twentieth.
  EXPECT_THAT(counts, ElementsAre(2, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 2));
  double width = (h["display_max"].get<double>() - 1.0) / 16;
  EXPECT_NEAR(width, 1.128125, 1e-12);
  // The edges are rebuilt with the same expression as the code, so exact equality is a fair test.
  EXPECT_EQ(h["buckets"][3]["start"], 1.0 + 3 * width);
  EXPECT_EQ(h["buckets"][3]["end"], 1.0 + 4 * width);
  EXPECT_EQ(h["buckets"][0]["share_pct"], 10.0);
  EXPECT_EQ(h["buckets"][1]["share_pct"], 5.0);

  // Identical values have no range, so the axis is widened by 1 and each of the 16 buckets covers
  // 0.0625.
  Json fives = histogram_summary({5, 5, 5, 5, 5});
  EXPECT_EQ(fives["display_max"], 6.0);
  EXPECT_EQ(fives["buckets"][0]["count"], 5);
  EXPECT_EQ(fives["buckets"][0]["start"], 5.0);
  EXPECT_EQ(fives["buckets"][0]["end"], 5.0625);

  // Of 21 values the 95th percentile is still 5, so the axis falls back to the maximum. The 9 then
  // sits on the upper edge and is counted in the last bucket, not as overflow.
  std::vector<double> mostly_five(20, 5.0);
  mostly_five.push_back(9.0);
  Json tail = histogram_summary(mostly_five);
  EXPECT_EQ(tail["display_max"], 9.0);
  EXPECT_EQ(tail["overflow_count"], 0);
  EXPECT_EQ(tail["buckets"][15]["count"], 1);
  EXPECT_EQ(tail["buckets"][0]["count"], 20);

  // Dropping the NaN leaves nothing, which gives the short form without sample size or overflow.
  EXPECT_EQ(write_json(histogram_summary({std::numeric_limits<double>::quiet_NaN()})),
            R"({"min": null, "display_max": null, "max": null, "buckets": []})");
}

// Sixty events over twelve stocks clear both pool minimums. Durations cycle from 2 to 31 days and
// amplitudes run from 1 to 60, so the expected ranks can be counted directly.
TEST(Statistics, SufficientFormAndPoolRules) {
  std::vector<TrendEvent> events;
  for (int i = 0; i < 60; ++i) {
    events.push_back(history("S" + std::to_string(i % 12), 2 + i % 30, 1.0 + i));
  }
  // Ignored: the stock itself, the other direction, the other level, running.
  events.push_back(history("SELF", 99, 99));
  events.push_back(history("S1", 99, 99, TrendDirection::kDown));
  events.push_back(history("S1", 99, 99, TrendDirection::kUp, "medium"));
  events.push_back(history("S1", 99, 99, TrendDirection::kUp, "short", TrendStatus::kOngoing));
  // Counted in the sample but not among the stocks.
  events.push_back(history("", 31, 61));
  // Pointers are collected only after the last push_back, because a growing vector may move its
  // events and leave earlier addresses dangling.
  std::vector<const TrendEvent*> pointers;
  for (const TrendEvent& e : events) pointers.push_back(&e);
  Json result = analyze_against_history(current_trend(31, 10.5), pointers);
  EXPECT_EQ(result["sample_size"], 61);
  EXPECT_EQ(result["peer_count"], 12);
  EXPECT_EQ(result["sufficient"], true);
  EXPECT_EQ(result["duration_percentile"], 100.0);  // equal to the longest
  // The amplitudes 1 to 10 lie at or below 10.5, which is 10 of 61 events.
  EXPECT_EQ(result["amplitude_percentile"], 100.0 * 10 / 61);
  EXPECT_EQ(result["position_label"], "单项极端");
  std::vector<std::string> keys;
  for (const auto& item : result.items()) keys.push_back(item.key());
  EXPECT_THAT(keys, ElementsAre("sample_size", "peer_count", "sufficient", "duration_percentile",
                                "amplitude_percentile", "position_label", "quantiles",
                                "distributions", "remaining_life", "joint_position"));
  const Json& remaining = result["remaining_life"];
  EXPECT_EQ(remaining["sample_size"], 3);  // the two 31-day events and the codeless one
  // The current trend is also at day 31, so these survivors have no days left. Zero is a real mean
  // here, distinct from the null of an empty set.
  EXPECT_EQ(remaining["mean"], 0.0);
  for (const char* which : {"duration", "amplitude"}) {
    const Json& h = result["distributions"][which];
    long total = h["overflow_count"].get<long>();
    for (const Json& b : h["buckets"]) total += b["count"].get<long>();
    // Each sampled value is either in a bucket or in the overflow, so nothing may be lost or
    // counted twice.
    EXPECT_EQ(total, h["sample_size"].get<long>());
  }
}

TEST(Statistics, InsufficientPools) {
  auto pool_of = [](int events, int stocks) {
    std::vector<TrendEvent> pool;
    for (int i = 0; i < events; ++i)
      pool.push_back(history("S" + std::to_string(i % stocks), 10, 5));
    return pool;
  };
  // Each pair misses one minimum and meets the other: 49 events fall short of 50, and 9 stocks
  // fall short of 10.
  for (auto [events, stocks] : {std::pair{49, 12}, std::pair{60, 9}}) {
    Json result = analyze_against_history(current_trend(50, 1), pool_of(events, stocks));
    EXPECT_EQ(result["sufficient"], false);
    EXPECT_EQ(result["position_label"], "样本不足");
    EXPECT_EQ(result["duration_percentile"], nullptr);
    EXPECT_EQ(result["quantiles"], Json::object());
    EXPECT_FALSE(result.contains("distributions"));
    // No survivor reaches 50 days.
    EXPECT_EQ(
        write_json(result["remaining_life"]),
        "{\"sufficient\": false, \"sample_size\": 0, \"peer_count\": 0, "
        "\"survival_rate_pct\": 0.0, \"method\": \"conditioned_on_surviving_to_current_day\", "
        "\"quantiles\": {}, \"mean\": null}");
    // The joint block counts its population even though no event reaches 50 days.
    EXPECT_EQ(result["joint_position"]["population_size"], events);
  }
  // Large enough, but without a single numeric duration: no sample to rank in.
  std::vector<TrendEvent> no_days = pool_of(60, 12);
  // NaN marks a missing duration. The pool still has 60 events from 12 stocks, so only the check
  // for an empty duration list can make it insufficient.
  for (TrendEvent& e : no_days) e.trading_days = std::nan("");
  Json result = analyze_against_history(current_trend(5, 1), no_days);
  EXPECT_EQ(result["sufficient"], false);
  // With no observed duration the rate is null, in contrast to the 0.0 above, where events were
  // observed but none survived.
  EXPECT_EQ(result["remaining_life"]["survival_rate_pct"], nullptr);
  EXPECT_EQ(result["joint_position"]["achievement_rate_pct"], nullptr);
}

TEST(Statistics, MeanOfRemainingLivesIsExact) {
  // Remaining lives 1e16 − 1e16 + 1 summed naively lose the 1.
  std::vector<TrendEvent> pool = {history("A", 1e16 + 6, 1), history("B", 7, 1),
                                  history("C", 6, 1)};
  // Subtracting the current 6 days leaves 1e16, 1 and 0. The temporary pointer vector lasts until
  // the call returns, which is long enough for the span.
  Json block = remaining_life(std::vector<const TrendEvent*>{&pool[0], &pool[1], &pool[2]}, 6);
  std::vector<double> lives = {1e16, 1, 0};
  EXPECT_EQ(block["mean"], exact_sum(lives) / 3);
  EXPECT_EQ(block["mean"], (1e16 + 1) / 3);
}

// ---------------------------------------------------------------------------
// Volatility and peers

Json alternating(int count, double low, double high) {
  std::vector<double> closes;
  // Even positions take the low close and odd ones the high close. Daily spread is zero, as
  // volatility depends on closes alone.
  for (int i = 0; i < count; ++i) closes.push_back(i % 2 ? high : low);
  return close_rows(closes, 0.0);
}

// Sixty-one closes give sixty returns, half of them +ln 1.1 and half -ln 1.1. Their mean is zero,
// so the deviation is about 0.0953 before scaling.
TEST(Volatility, ExampleAndBarCounts) {
  std::optional<double> volatility = annualized_volatility(alternating(61, 100, 110));
  ASSERT_TRUE(volatility);
  double r = std::log(110.0 / 100.0);
  std::vector<double> returns;
  // The falling return is computed from its own ratio rather than by negating r, because the two
  // may round differently and the comparison is exact.
  for (int k = 1; k <= 60; ++k) returns.push_back(k % 2 ? r : std::log(100.0 / 110.0));
  EXPECT_EQ(*volatility, exact_population_deviation(returns) * std::sqrt(250.0));
  EXPECT_NEAR(*volatility, 1.5069863, 1e-7);
  EXPECT_FALSE(annualized_volatility(alternating(60, 100, 110)));
  // Constant closes have a volatility of zero, which is a valid result and not the empty one given
  // for too few bars.
  EXPECT_EQ(annualized_volatility(alternating(61, 100, 100)), 0.0);
  Json duplicated = alternating(61, 100, 110);
  // One bar is removed and another repeated, so there are still 61 rows but only 60 dates. The bar
  // count must be taken after duplicates are merged.
  duplicated.erase(duplicated.begin() + 30);
  duplicated.push_back(duplicated[5]);
  EXPECT_FALSE(annualized_volatility(duplicated));
}

// Closes whose 60 returns alternate ±ln(1 + step), so the volatility is
// |ln(1 + step)| × sqrt(250) with the steps chosen.
Json rows_with_volatility(double step) {
  return alternating(61, 100, 100 * (1 + step));
}

TEST(Peers, OrderedByDistanceThenCodeAndLimited) {
  Json target = rows_with_volatility(0.04);
  double vt = *annualized_volatility(target);
  // The codes are listed out of result order, with one tie, one unusable series and the target
  // itself written as a number.
  PeerRows peers = {
      {"600001", rows_with_volatility(0.06)},
      {"000002", rows_with_volatility(0.02)},
      {"300003", rows_with_volatility(0.05)},
      {600519, rows_with_volatility(0.041)},   // the target, given as a number
      {"000009", alternating(30, 1, 2)},       // too few bars
      {"000004", rows_with_volatility(0.05)},  // same distance as 300003
  };
  // The target drops out by its text form and 000009 for lack of bars. The tied 000004 and 300003
  // are ordered by code.
  auto result = select_similar_volatility_peers("600519", target, peers);
  std::vector<std::string> codes;
  for (const PeerRecord& p : result) codes.push_back(p.stock_code);
  // ln 1.06 − ln 1.04 is smaller than ln 1.04 − ln 1.02.
  EXPECT_THAT(codes, ElementsAre("000004", "300003", "600001", "000002"));
  EXPECT_EQ(result[0].distance, std::fabs(result[0].volatility_60 - vt));
  EXPECT_EQ(write_json(result[0].to_dict()).substr(0, 37),
            R"({"stock_code": "000004", "volatility_)");

  // A fractional limit is cut down to 2, a negative one gives no peers, and a target with only ten
  // bars has no volatility to compare.
  EXPECT_EQ(select_similar_volatility_peers("600519", target, peers, 2.9).size(), 2u);
  EXPECT_TRUE(select_similar_volatility_peers("600519", target, peers, -1).empty());
  EXPECT_TRUE(select_similar_volatility_peers("600519", alternating(10, 1, 2), peers).empty());
}

TEST(CacheIdentity, JoinsCodeDateAndVersions) {
  // The date loses its dashes, so both spellings in the next check lead to one cache entry.
  EXPECT_EQ(cache_identity("600519", "2024-05-31"),
            "600519_20240531_trend-life-v1_industry-volatility-v1_qfq");
  EXPECT_EQ(cache_identity("600519", "20240531"), cache_identity("600519", "2024-05-31"));
  // An unreadable date does not fail. It leaves an empty field, so different unreadable dates
  // share the same identity.
  EXPECT_EQ(cache_identity("600519", "someday"),
            "600519__trend-life-v1_industry-volatility-v1_qfq");
}

}  // namespace
}  // namespace corvanel
