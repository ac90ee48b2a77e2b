#include "market/normalized_bars.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/errors.h"
#include "core/local_time.h"
#include "core/text.h"

namespace corvanel {
namespace {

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

// One member value of a bar, as the rules read it.
struct FieldValue {
  enum class Kind : std::uint8_t {
    kAbsent,
    kNull,
    kBool,
    kInteger,
    kUnsigned,
    kReal,
    kText,
    kNumberText,  // a text of a number member, converted as it arrived
    kTree,
  };
  Kind kind = Kind::kAbsent;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double real = 0.0;
  std::string text;                   // kept between bars, so that its storage is reused
  bool text_empty = false;            // kNumberText
  std::optional<double> text_number;  // kNumberText: parse_decimal() of it
  Json tree;                          // an array or an object

  // As is_truthy() takes the value.
  bool truthy() const {
    switch (kind) {
      case Kind::kBool:
        return boolean;
      case Kind::kInteger:
        return integer != 0;
      case Kind::kUnsigned:
        return unsigned_integer != 0;
      case Kind::kReal:
        return real != 0.0;
      case Kind::kText:
        return !text.empty();
      case Kind::kNumberText:
        return !text_empty;
      case Kind::kTree:
        return is_truthy(tree);
      default:
        return false;
    }
  }

  // As to_text() and trim() make the stamp of the value.
  std::string stamp() const {
    switch (kind) {
      case Kind::kText:
        return trim(text);
      case Kind::kBool:
        return boolean ? "true" : "false";
      case Kind::kInteger:
        return std::to_string(integer);
      case Kind::kUnsigned:
        return std::to_string(unsigned_integer);
      case Kind::kReal:
        return format_double(real);
      case Kind::kTree:
        return trim(write_json(tree));
      default:
        return "";
    }
  }

  // A number unchanged, a boolean as 1 or 0, a text by parse_decimal().
  std::optional<double> real_number() const {
    switch (kind) {
      case Kind::kInteger:
        return static_cast<double>(integer);
      case Kind::kUnsigned:
        return static_cast<double>(unsigned_integer);
      case Kind::kReal:
        return real;
      case Kind::kBool:
        return boolean ? 1.0 : 0.0;
      case Kind::kText:
        return parse_decimal(text);
      case Kind::kNumberText:
        return text_number;
      default:
        return std::nullopt;
    }
  }
};

// The value of the two ASCII digits at `at`, or -1.
int two_digits(std::string_view text, size_t at) {
  if (at + 2 > text.size()) return -1;
  char tens = text[at], ones = text[at + 1];
  if (tens < '0' || tens > '9' || ones < '0' || ones > '9') return -1;
  return (tens - '0') * 10 + (ones - '0');
}

// "HH:MM" with an hour to `hour_limit` and minutes to 59, at `at`; moves past it.
bool read_hours_minutes(std::string_view text, size_t& at, int hour_limit) {
  int hour = two_digits(text, at);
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
  int century = two_digits(stamp, 0), year = two_digits(stamp, 2);
  int month = two_digits(stamp, 5), day = two_digits(stamp, 8);
  if (century < 0 || year < 0 || !calendar_date(century * 100 + year, month, day)) return false;
  if (stamp.size() == 10) return true;
  size_t at = 11;
  if ((stamp[10] != 'T' && stamp[10] != ' ') || !read_hours_minutes(stamp, at, 23)) return false;
  if (at < stamp.size() && stamp[at] == ':') {
    int second = two_digits(stamp, at + 1);
    if (second < 0 || second > 59) return false;
    at += 3;
    if (at < stamp.size() && (stamp[at] == '.' || stamp[at] == ',')) {
      size_t digits = ++at;
      while (at < stamp.size() && stamp[at] >= '0' && stamp[at] <= '9') ++at;
      if (at == digits) return false;
    }
  }
  if (at == stamp.size()) return true;
  if (stamp[at] == 'Z') return at + 1 == stamp.size();
  if (stamp[at] != '+' && stamp[at] != '-') return false;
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

struct BarSeriesReader::Bar {
  std::array<FieldValue, kFieldCount> fields;
  Field current = kOther;  // the member whose value comes next
  JsonBuilder tree;        // a container value of a member that is read
  bool in_tree = false;

  void clear() {
    for (FieldValue& field : fields) field.kind = FieldValue::Kind::kAbsent;
    current = kOther;
    in_tree = false;
  }
};

BarSeriesReader::BarSeriesReader(size_t keep_latest)
    : keep_latest_(std::max<size_t>(keep_latest, 1)), bar_(std::make_unique<Bar>()) {}
BarSeriesReader::~BarSeriesReader() = default;

void BarSeriesReader::restart() {
  depth_ = 0;
  array_ = false;
  failure_ = nullptr;
  dropped_older_ = false;
  bars_.clear();
  bar_->clear();
}

void BarSeriesReader::fail(const char* message) {
  if (!failure_) failure_ = message;
}

// `set` stores a scalar as a member value of the bar, `capture` adds it to a
// container value being kept.
template <typename Set, typename Capture>
bool BarSeriesReader::scalar(Set set, Capture capture) {
  if (!array_ || failure_) return true;
  if (depth_ == 1) {
    fail("K线包含非法记录");
  } else if (bar_->in_tree) {
    capture(bar_->tree);
  } else if (depth_ == 2 && bar_->current != kOther) {
    set(bar_->fields[bar_->current]);
  }
  return true;
}

bool BarSeriesReader::null() {
  return scalar([](FieldValue& f) { f.kind = FieldValue::Kind::kNull; },
                [](JsonBuilder& b) { b.null(); });
}

bool BarSeriesReader::boolean(bool value) {
  return scalar(
      [&](FieldValue& f) {
        f.kind = FieldValue::Kind::kBool;
        f.boolean = value;
      },
      [&](JsonBuilder& b) { b.boolean(value); });
}

bool BarSeriesReader::integer(std::int64_t value) {
  return scalar(
      [&](FieldValue& f) {
        f.kind = FieldValue::Kind::kInteger;
        f.integer = value;
      },
      [&](JsonBuilder& b) { b.integer(value); });
}

bool BarSeriesReader::unsigned_integer(std::uint64_t value) {
  return scalar(
      [&](FieldValue& f) {
        f.kind = FieldValue::Kind::kUnsigned;
        f.unsigned_integer = value;
      },
      [&](JsonBuilder& b) { b.unsigned_integer(value); });
}

bool BarSeriesReader::real(double value) {
  return scalar(
      [&](FieldValue& f) {
        f.kind = FieldValue::Kind::kReal;
        f.real = value;
      },
      [&](JsonBuilder& b) { b.real(value); });
}

bool BarSeriesReader::string(std::string_view value) {
  return scalar(
      [&](FieldValue& f) {
        if (&f >= &bar_->fields[kOpen]) {  // a number: only its value is read
          f.kind = FieldValue::Kind::kNumberText;
          f.text_empty = value.empty();
          f.text_number = parse_decimal(value);
        } else {
          f.kind = FieldValue::Kind::kText;
          f.text.assign(value);
        }
      },
      [&](JsonBuilder& b) { b.string(value); });
}

bool BarSeriesReader::key(std::string_view name) {
  if (!array_ || failure_) return true;
  if (bar_->in_tree) {
    bar_->tree.key(name);
  } else if (depth_ == 2) {
    bar_->current = field_of(name);
  }
  return true;
}

bool BarSeriesReader::open(bool object) {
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
  if (depth_ == 3 && bar_->current != kOther) {
    bar_->tree = JsonBuilder();
    bar_->in_tree = true;
  }
  if (bar_->in_tree) object ? bar_->tree.start_object() : bar_->tree.start_array();
  return true;
}

bool BarSeriesReader::close(bool object) {
  if (array_ && !failure_) {
    if (bar_->in_tree) {
      object ? bar_->tree.end_object() : bar_->tree.end_array();
      if (depth_ == 3) {
        FieldValue& field = bar_->fields[bar_->current];
        field.kind = FieldValue::Kind::kTree;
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
  for (Field field : {kBarTime, kTradeDate, kTime, kDate}) {
    if (fields[field].truthy()) {
      stamp = fields[field].stamp();
      break;
    }
  }
  if (!is_calendar_stamp(stamp) || (!bars_.empty() && stamp <= bars_.back().time)) {
    return fail("K线日期存在重复或顺序异常");
  }
  auto required = [&](Field field) { return fields[field].real_number(); };
  auto optional = [&](Field field) {
    return fields[field].truthy() ? fields[field].real_number() : std::optional<double>(0.0);
  };
  std::optional<double> values[] = {required(kOpen),  required(kHigh),   required(kLow),
                                    required(kClose), optional(kVolume), optional(kAmount)};
  for (const auto& value : values) {
    if (!value) return fail("K线OHLC字段无效");
  }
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
  if (bar.low > std::min(bar.open, bar.close) || bar.high < std::max(bar.open, bar.close) ||
      bar.high < bar.low || bar.volume < 0 || bar.amount < 0) {
    return fail("K线OHLC或成交量校验失败");
  }
  bar.date_size = static_cast<std::uint32_t>(first_characters(stamp, 10).size());
  bar.time = std::move(stamp);
  bars_.push_back(std::move(bar));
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
    document.bars = reader.take();
    document.dropped_older = reader.dropped_older();
  } catch (const ValidationError& error) {
    document.failure = error.what();
  }
  return document;
}

}  // namespace corvanel
