/*
 * Turns a stream of JSON events into checked bars, so that the series itself never becomes a
 * document tree. The nesting depth says what an event belongs to: 1 is the series, 2 a bar, 3 and
 * deeper a member's container value. key() picks the slot that the next value fills, and the end
 * of a bar's object runs finish_bar(), which checks the slots and appends the bar. The first
 * failure is remembered while events are still accepted, and only take() throws it.
 * read_bar_document() ties this to the rest of the document and turns the throw into a field.
 */
#include "market/normalized_bars.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/errors.h"
#include "core/json_scalar.h"
#include "core/local_time.h"
#include "core/text.h"

namespace corvanel {
namespace {

// The values below kFieldCount index Bar::fields. kOther lies one past that array, so it must be
// ruled out before a value is used as an index.
enum Field : std::uint8_t {
  kBarTime,
  kTradeDate,
  kTime,
  kDate,
  kOpen,
  kHigh,
  kLow,
  kClose,
  kVolume,
  kAmount,
  kFieldCount,
  kOther = kFieldCount,
};

// Exact, case-sensitive match, with the length tested first to save comparisons. A new member name
// needs its branch under its own length, or it is ignored as kOther.
Field field_of(std::string_view name) {
  switch (name.size()) {
    case 3:
      return name == "low" ? kLow : kOther;
    case 4:
      if (name == "time") return kTime;
      if (name == "date") return kDate;
      if (name == "open") return kOpen;
      if (name == "high") return kHigh;
      return kOther;
    case 5:
      return name == "close" ? kClose : kOther;
    case 6:
      if (name == "volume") return kVolume;
      return name == "amount" ? kAmount : kOther;
    case 8:
      return name == "bar_time" ? kBarTime : kOther;
    case 10:
      return name == "trade_date" ? kTradeDate : kOther;
    default:
      return kOther;
  }
}

// One member value of a bar, as the rules read it: given when truthy(), a
// stamp as trimmed text, a number by number().
struct FieldValue {
  JsonScalar value;
  Json tree;  // an array or an object, for its stamp

  // As to_text() and trim() make the stamp of the value.
  std::string stamp() const {
    using Kind = JsonScalar::Kind;
    // A container's text begins with "[" or "{", so a stamp taken from one can never pass
    // is_calendar_stamp(); it still counts as the bar's stamp and fails it.
    switch (value.kind()) {
      case Kind::kText:
        return trim(value.text());
      case Kind::kBool:
        return value.as_bool() ? "true" : "false";
      case Kind::kInteger:
        return std::to_string(value.as_integer());
      case Kind::kUnsigned:
        return std::to_string(value.as_unsigned());
      case Kind::kReal:
        return format_double(value.as_real());
      case Kind::kEmptyContainer:
      case Kind::kContainer:
        return trim(write_json(tree));
      default:
        return "";
    }
  }
};

// The value of the two ASCII digits at `at`, or -1.
int two_digits(std::string_view text, size_t at) {
  // Callers may pass a position at or past the end; that gives -1 here instead of a read outside
  // the text.
  if (at + 2 > text.size()) return -1;
  char tens = text[at], ones = text[at + 1];
  if (!is_digit(tens) || !is_digit(ones)) return -1;
  return (tens - '0') * 10 + (ones - '0');
}

// "HH:MM" with an hour to `hour_limit` and minutes to 59, at `at`; moves past it.
bool read_hours_minutes(std::string_view text, size_t& at, int hour_limit) {
  int hour = two_digits(text, at);
  // The length test must come before text[at + 2]; the minute's own bounds are left to
  // two_digits(). In "2024-01-02T09:35" a start at 11 ends at 16.
  if (hour < 0 || hour > hour_limit || at + 2 >= text.size() || text[at + 2] != ':') return false;
  int minute = two_digits(text, at + 3);
  if (minute < 0 || minute > 59) return false;
  at += 5;
  return true;
}

// A stamp the page can place: a real calendar date YYYY-MM-DD, optionally
// followed by "T" or a blank and a real clock time HH:MM[:SS[.fraction]],
// optionally with a zone (Z, ±HH:MM, ±HHMM, ±HH). ASCII digits only.
bool is_calendar_stamp(std::string_view stamp) {
  if (stamp.size() < 10 || stamp[4] != '-' || stamp[7] != '-') return false;
  // The year is read as two halves: "2024" gives 20 and 24, hence 20 * 100 + 24. Each half is
  // tested by itself because a -1 would otherwise vanish in the sum.
  int century = two_digits(stamp, 0), year = two_digits(stamp, 2);
  int month = two_digits(stamp, 5), day = two_digits(stamp, 8);
  if (century < 0 || year < 0 || !calendar_date(century * 100 + year, month, day)) return false;
  if (stamp.size() == 10) return true;
  size_t at = 11;
  if ((stamp[10] != 'T' && stamp[10] != ' ') || !read_hours_minutes(stamp, at, 23)) return false;
  // A fraction is looked for only after seconds, so "09:35.5" is refused. A comma is taken as the
  // fraction mark as well as a dot.
  if (at < stamp.size() && stamp[at] == ':') {
    int second = two_digits(stamp, at + 1);
    if (second < 0 || second > 59) return false;
    at += 3;
    if (at < stamp.size() && (stamp[at] == '.' || stamp[at] == ',')) {
      // Remembers where the fraction begins, so that a mark without a digit after it is refused.
      size_t digits = ++at;
      while (at < stamp.size() && is_digit(stamp[at])) ++at;
      if (at == digits) return false;
    }
  }
  if (at == stamp.size()) return true;
  if (stamp[at] == 'Z') return at + 1 == stamp.size();
  if (stamp[at] != '+' && stamp[at] != '-') return false;
  // The length alone selects the form: "08" is 2, "0530" is 4, "08:00" is 5. Other lengths fail,
  // which also catches trailing characters such as "08:00x".
  std::string_view zone = stamp.substr(at + 1);
  if (zone.size() == 2) return two_digits(zone, 0) >= 0 && two_digits(zone, 0) <= 23;
  if (zone.size() == 4) {
    int hours = two_digits(zone, 0), minutes = two_digits(zone, 2);
    return hours >= 0 && hours <= 23 && minutes >= 0 && minutes <= 59;
  }
  size_t zone_at = 0;
  return zone.size() == 5 && read_hours_minutes(zone, zone_at, 23);
}

}  // namespace

// One instance serves all elements in turn. clear() leaves each field's old tree in place; stamp()
// reads a tree only for a container value, whose end has by then stored a new one.
struct BarSeriesReader::Bar {
  std::array<FieldValue, kFieldCount> fields;
  Field current = kOther;  // the member whose value comes next
  JsonBuilder tree;        // a container value of a member that is read
  bool in_tree = false;

  void clear() {
    for (FieldValue& field : fields) field.value.clear();
    current = kOther;
    in_tree = false;
  }
};

// At least one bar is kept, even for 0, because finish_bar() compares each stamp with the last
// kept bar; an emptied list would let repeats through.
BarSeriesReader::BarSeriesReader(size_t keep_latest)
    : keep_latest_(std::max<size_t>(keep_latest, 1)), bar_(std::make_unique<Bar>()) {}
// Defined here because Bar is incomplete in the header and unique_ptr needs the full type to
// delete it.
BarSeriesReader::~BarSeriesReader() = default;

void BarSeriesReader::restart() {
  depth_ = 0;
  array_ = false;
  failure_ = nullptr;
  dropped_older_ = false;
  bars_.clear();
  bar_->clear();
}

// Only the pointer is stored, so messages must outlive the reader, as string literals do.
void BarSeriesReader::fail(const char* message) {
  if (!failure_) failure_ = message;
}

// `event` goes to the member value of the bar it belongs to, and to a
// container value being kept.
template <typename Event>
bool BarSeriesReader::scalar(Event event) {
  // Returns true even after a failure, so that parsing goes on and the rest of the document is
  // still read.
  if (!array_ || failure_) return true;
  if (depth_ == 1) {
    fail("K线包含非法记录");
  } else if (bar_->in_tree) {
    // The tree keeps the content for stamp(), while the scalar follows the same events to know the
    // value's kind.
    event(bar_->tree);
    event(bar_->fields[bar_->current].value);
  } else if (depth_ == 2 && bar_->current != kOther) {
    event(bar_->fields[bar_->current].value);
  }
  return true;
}

bool BarSeriesReader::null() {
  return scalar([](auto& to) { to.null(); });
}

bool BarSeriesReader::boolean(bool value) {
  return scalar([&](auto& to) { to.boolean(value); });
}

bool BarSeriesReader::integer(std::int64_t value) {
  return scalar([&](auto& to) { to.integer(value); });
}

bool BarSeriesReader::unsigned_integer(std::uint64_t value) {
  return scalar([&](auto& to) { to.unsigned_integer(value); });
}

bool BarSeriesReader::real(double value) {
  return scalar([&](auto& to) { to.real(value); });
}

bool BarSeriesReader::string(std::string_view value) {
  return scalar([&](auto& to) { to.string(value); });
}

bool BarSeriesReader::key(std::string_view name) {
  // Names inside a container that is not being kept change nothing: in "extra":{"open":99} the
  // bar's own open stays as it was.
  if (!array_ || failure_) return true;
  if (bar_->in_tree) {
    bar_->tree.key(name);
    bar_->fields[bar_->current].value.key(name);
  } else if (depth_ == 2) {
    bar_->current = field_of(name);
  }
  return true;
}

bool BarSeriesReader::open(bool object) {
  // Counted before any early return, and close() counts down on every path, so the depth stays
  // right after a failure too.
  ++depth_;
  if (depth_ == 1) {
    array_ = !object;
    return true;
  }
  if (!array_ || failure_) return true;
  if (depth_ == 2) {
    if (object) {
      bar_->clear();
    } else {
      fail("K线包含非法记录");
    }
    return true;
  }
  // Only the member's outermost container starts a new tree; those nested in it are added to the
  // same one.
  if (depth_ == 3 && bar_->current != kOther) {
    bar_->tree = JsonBuilder();
    bar_->in_tree = true;
  }
  if (bar_->in_tree) {
    JsonScalar& value = bar_->fields[bar_->current].value;
    object ? bar_->tree.start_object() : bar_->tree.start_array();
    object ? value.start_object() : value.start_array();
  }
  return true;
}

bool BarSeriesReader::close(bool object) {
  if (array_ && !failure_) {
    if (bar_->in_tree) {
      FieldValue& field = bar_->fields[bar_->current];
      object ? bar_->tree.end_object() : bar_->tree.end_array();
      object ? field.value.end_object() : field.value.end_array();
      // An inner container has merely ended within the tree; the value is complete only when depth
      // 3 closes.
      if (depth_ == 3) {
        field.tree = bar_->tree.take();
        bar_->in_tree = false;
      }
    } else if (depth_ == 2 && object) {
      finish_bar();
    }
  }
  --depth_;
  return true;
}

bool BarSeriesReader::start_object() {
  return open(true);
}
bool BarSeriesReader::end_object() {
  return close(true);
}
bool BarSeriesReader::start_array() {
  return open(false);
}
bool BarSeriesReader::end_array() {
  return close(false);
}

void BarSeriesReader::finish_bar() {
  const auto& fields = bar_->fields;
  std::string stamp;
  // The first given member decides, even when its text is no date: a bad trade_date is not rescued
  // by a good time.
  for (Field field : {kBarTime, kTradeDate, kTime, kDate}) {
    if (fields[field].value.truthy()) {
      stamp = fields[field].stamp();
      break;
    }
  }
  // Stamps are compared as text, without converting zones. A bare "2024-01-02" comes before
  // "2024-01-02 09:35", being its prefix.
  if (!is_calendar_stamp(stamp) || (!bars_.empty() && stamp <= bars_.back().time)) {
    return fail("K线日期存在重复或顺序异常");
  }
  auto required = [&](Field field) { return fields[field].value.number(); };
  // Null, empty or absent gives 0, but a given value that is no number stays without a result and
  // fails below.
  auto optional = [&](Field field) {
    const JsonScalar& value = fields[field].value;
    return value.truthy() ? value.number() : std::optional<double>(0.0);
  };
  std::optional<double> values[] = {required(kOpen),  required(kHigh),   required(kLow),
                                    required(kClose), optional(kVolume), optional(kAmount)};
  for (const auto& value : values) {
    if (!value) return fail("K线OHLC字段无效");
  }
  // A second pass, so that a missing number in any field is reported before a non-finite one in an
  // earlier field.
  for (const auto& value : values) {
    if (!std::isfinite(*value)) return fail("K线包含非数值字段");
  }
  NormalizedBar bar;
  bar.open = *values[0];
  bar.high = *values[1];
  bar.low = *values[2];
  bar.close = *values[3];
  bar.volume = *values[4];
  bar.amount = *values[5];
  // Needs the finite check above: comparisons with NaN are false and would let the bar pass.
  if (bar.low > std::min(bar.open, bar.close) || bar.high < std::max(bar.open, bar.close) ||
      bar.high < bar.low || bar.volume < 0 || bar.amount < 0) {
    return fail("K线OHLC或成交量校验失败");
  }
  // Must be taken before the stamp is moved away on the next line.
  bar.date_size = static_cast<std::uint32_t>(first_characters(stamp, 10).size());
  bar.time = std::move(stamp);
  bars_.push_back(std::move(bar));
  // Trimming only at twice the limit keeps the cost per bar low: with 3 to keep, the sixth bar
  // triggers it. Dividing avoids the overflow that doubling SIZE_MAX would cause.
  if (bars_.size() / 2 >= keep_latest_) drop_older();
}

void BarSeriesReader::drop_older() {
  if (bars_.size() <= keep_latest_) return;
  bars_.erase(bars_.begin(), bars_.end() - static_cast<std::ptrdiff_t>(keep_latest_));
  dropped_older_ = true;
}

BarSeries BarSeriesReader::take() {
  if (!array_) throw ValidationError("云端K线结构无效");
  if (failure_) throw ValidationError(failure_);
  // Trims what reading left over: with 3 to keep and 5 bars read, nothing was dropped until now.
  // The bars are then moved out, so restart() must precede another series.
  drop_older();
  return std::move(bars_);
}

void write_bars(JsonWriter& writer, const BarSeries& bars) {
  writer.begin_array();
  for (const NormalizedBar& bar : bars) {
    writer.begin_object();
    writer.key("time").string(bar.time);
    writer.key("date").string(bar.date());
    writer.key("open").number(bar.open);
    writer.key("high").number(bar.high);
    writer.key("low").number(bar.low);
    writer.key("close").number(bar.close);
    writer.key("volume").number(bar.volume);
    writer.key("amount").number(bar.amount);
    writer.end_object();
  }
  writer.end_array();
}

std::optional<BarDocument> read_bar_document(std::string_view text, const std::string& name,
                                             size_t keep_latest) {
  BarSeriesReader reader(keep_latest);
  JsonMemberSplit split(name, reader);
  if (!read_json_events(text, split)) return std::nullopt;
  BarDocument document{split.take_rest(), split.member_seen(), {}, std::nullopt};
  try {
    // take() comes first because its last trim can still set dropped_older(). If it throws, bars
    // stays empty and the caller still gets the rest of the document.
    document.bars = reader.take();
    document.dropped_older = reader.dropped_older();
  } catch (const ValidationError& error) {
    document.failure = error.what();
  }
  return document;
}

}  // namespace corvanel
