// The gateway's bar normalisation: every bar it serves or stores, checked
// and in its normalised form, read straight from JSON events (the cloud's
// items, a stored snapshot's bars, a legacy file's bars) without a document.
//
// The rules, applied to each element in order; the first failure rejects the
// whole series with a ValidationError:
//   not an array                                  "云端K线结构无效"
//   an element that is not an object              "K线包含非法记录"
//   stamp (first non-empty of bar_time, trade_date, time, date, as trimmed
//   text) empty, not a real date and time, repeated or not ascending
//                                                 "K线日期存在重复或顺序异常"
//   open, high, low, close missing or no number; volume or amount given but
//   no number                                     "K线OHLC字段无效"
//   a value that is not finite                    "K线包含非数值字段"
//   low > min(open, close), high < max(open, close), high < low, or a
//   negative volume or amount                     "K线OHLC或成交量校验失败"
// A real date and time is a calendar date YYYY-MM-DD, alone or followed by
// "T" or a blank and a clock time HH:MM[:SS[.fraction]] with an optional
// zone (Z, ±HH:MM, ±HHMM, ±HH), in ASCII digits: what the page can place on
// its time axis. A number converts unchanged, true and false to 1 and 0,
// text by parse_decimal(); an absent or empty volume or amount is 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/json_member.h"

namespace corvanel {

struct NormalizedBar {
  std::string time;             // the stamp
  std::uint32_t date_size = 0;  // bytes of its first ten characters: the date
  double open = 0, high = 0, low = 0, close = 0, volume = 0, amount = 0;

  std::string_view date() const { return std::string_view(time).substr(0, date_size); }
};

using BarSeries = std::vector<NormalizedBar>;

// Reads one value as a bar series, checking each bar as it ends. After the
// first failure the rest is only stepped over. Every bar is checked, but
// only the latest `keep_latest` are kept (a series longer than asked for
// holds no more than twice that many in memory while it is read).
class BarSeriesReader final : public RestartableJsonEvents {
 public:
  explicit BarSeriesReader(size_t keep_latest = SIZE_MAX);
  ~BarSeriesReader();

  bool null() override;
  bool boolean(bool value) override;
  bool integer(std::int64_t value) override;
  bool unsigned_integer(std::uint64_t value) override;
  bool real(double value) override;
  bool string(std::string_view value) override;
  bool key(std::string_view name) override;
  bool start_object() override;
  bool end_object() override;
  bool start_array() override;
  bool end_array() override;
  void restart() override;

  // The normalised series (possibly empty), its latest `keep_latest` bars;
  // throws the ValidationError of the first failure. A reader that saw no
  // value has no array.
  BarSeries take();
  // Whether older bars than those kept were left out.
  bool dropped_older() const { return dropped_older_; }

 private:
  struct Bar;
  template <typename Event>
  bool scalar(Event event);
  bool open(bool object);
  bool close(bool object);
  void finish_bar();
  void drop_older();
  void fail(const char* message);

  size_t keep_latest_;
  bool dropped_older_ = false;
  int depth_ = 0;
  bool array_ = false;
  const char* failure_ = nullptr;
  BarSeries bars_;
  std::unique_ptr<Bar> bar_;  // the element being read
};

// {"time", "date", "open", "high", "low", "close", "volume", "amount"} of
// each bar, as the writer's style puts them.
void write_bars(JsonWriter& writer, const BarSeries& bars);

// A document read with its member `name` as a bar series.
struct BarDocument {
  Json rest;                           // the document without that member
  bool has_member;                     // the document is an object and has the member
  BarSeries bars;                      // empty when `failure` is set
  std::optional<std::string> failure;  // the series broke a rule
  bool dropped_older = false;          // bars before the latest `keep_latest` left out
};

// `text` read as JSON; nothing when it is not JSON. Of the series, the
// latest `keep_latest` bars are kept.
std::optional<BarDocument> read_bar_document(std::string_view text, const std::string& name,
                                             size_t keep_latest = SIZE_MAX);

}  // namespace corvanel
