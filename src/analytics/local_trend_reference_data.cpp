// Streams a trend reference file through RapidJSON's SAX reader straight into
// the compact loaded form: the file is large (about 0.5 GB for the whole
// market), and a document tree of it would take several times that.
#include "analytics/local_trend_reference_data.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <rapidjson/filereadstream.h>
#include <rapidjson/reader.h>

#include "core/errors.h"
#include "core/text.h"

namespace corvanel::reference_internal {
namespace {

using trend_internal::text_form;

constexpr unsigned kParseFlags = rapidjson::kParseNanAndInfFlag |
                                 rapidjson::kParseFullPrecisionFlag |
                                 rapidjson::kParseValidateEncodingFlag |
                                 rapidjson::kParseNumbersAsStringsFlag |  // most are never read
                                 rapidjson::kParseIterativeFlag;  // no recursion on deep nesting
constexpr size_t kBufferSize = 1 << 20;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint8_t kUnknownLevel = 0xFF;

[[noreturn]] void fail_invalid(std::string_view kind) {
  throw LocalTrendReferenceError("本地趋势参考库无效：" + std::string(kind));
}

std::string_view os_error_kind(int code) {
  switch (code) {
    case EACCES:
    case EPERM:
      return "PermissionError";
    case ENOENT:
      return "FileNotFoundError";
    case EISDIR:
      return "IsADirectoryError";
    default:
      return "OSError";
  }
}

// A scalar as the reader delivers it; most never need to become JSON.
struct Scalar {
  enum class Type { kNull, kBool, kInt, kUint, kDouble, kString, kRawNumber };
  Type type = Type::kNull;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double real = 0.0;
  std::string_view text;

  // A raw number as the reader would have read it: an integer while it fits
  // 64 bits, else a double, correctly rounded.
  Scalar resolved() const {
    if (type != Type::kRawNumber) return *this;
    Scalar value;
    const char* end = text.data() + text.size();
    if (text.find_first_of("NI") != std::string_view::npos) {
      value.type = Type::kDouble;
      bool negative = text.front() == '-';
      value.real = text.find('N') != std::string_view::npos
                       ? kNaN
                       : (negative ? -1 : 1) * std::numeric_limits<double>::infinity();
      return value;
    }
    if (text.find_first_of(".eE") == std::string_view::npos) {
      value.type = Type::kInt;
      if (std::from_chars(text.data(), end, value.integer).ec == std::errc()) return value;
      value.type = Type::kUint;
      if (std::from_chars(text.data(), end, value.unsigned_integer).ec == std::errc()) return value;
    }
    value.type = Type::kDouble;
    if (std::from_chars(text.data(), end, value.real).ec != std::errc()) {
      value.real = std::strtod(std::string(text).c_str(), nullptr);  // out of range: inf or 0
    }
    return value;
  }

  Json to_json() const {
    if (type == Type::kRawNumber) return resolved().to_json();
    switch (type) {
      case Type::kBool:
        return boolean;
      case Type::kInt:
        return integer;
      case Type::kUint:
        return unsigned_integer;
      case Type::kDouble:
        return real;
      case Type::kString:
        return std::string(text);
      default:
        return nullptr;
    }
  }
  // As trend_internal::number reads it, NaN for nothing.
  double number() const {
    if (type == Type::kRawNumber) return resolved().number();
    switch (type) {
      case Type::kBool:
        return boolean ? 1.0 : 0.0;
      case Type::kInt:
        return static_cast<double>(integer);
      case Type::kUint:
        return static_cast<double>(unsigned_integer);
      case Type::kDouble:
        return std::isfinite(real) ? real : kNaN;
      case Type::kString:
        return trend_internal::number(to_json()).value_or(kNaN);
      default:
        return kNaN;
    }
  }
};

// Builds one JSON value (a security entry, a top-level member) from events.
class JsonCapture {
 public:
  bool active() const { return !stack_.empty(); }
  void open(bool object) {
    Json container = object ? Json::object() : Json::array();
    stack_.push_back(stack_.empty() ? &(root_ = std::move(container))
                                    : place(std::move(container)));
  }
  void scalar(Json value) { place(std::move(value)); }
  void key(std::string_view key) { key_.assign(key); }
  // True when the outermost container closed.
  bool close() {
    stack_.pop_back();
    return stack_.empty();
  }
  Json take() { return std::move(root_); }

 private:
  Json* place(Json&& value) {
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    Json& slot = parent[key_];  // a repeated key keeps its first position
    slot = std::move(value);
    return &slot;
  }

  Json root_;
  std::vector<Json*> stack_;
  std::string key_;
};

enum Section : int {
  kSchemaVersion,
  kAlgorithmVersion,
  kDatasetVersion,
  kDataDate,
  kSecurities,
  kEvents,
  kVolatility,
  kSectionCount,
  kIgnored = kSectionCount,
};

Section section_of(std::string_view key) {
  if (key == "schema_version") return kSchemaVersion;
  if (key == "algorithm_version") return kAlgorithmVersion;
  if (key == "dataset_version") return kDatasetVersion;
  if (key == "data_date") return kDataDate;
  if (key == "securities") return kSecurities;
  if (key == "events") return kEvents;
  if (key == "volatility_60") return kVolatility;
  return kIgnored;
}

enum class EventKey {
  kOther,
  kStatus,
  kStockCode,
  kLevel,
  kDirection,
  kConfirmation,
  kTradingDays,
  kAmplitude,
};

EventKey event_key_of(std::string_view key) {
  switch (key.size()) {
    case 5:
      return key == "level" ? EventKey::kLevel : EventKey::kOther;
    case 6:
      return key == "status" ? EventKey::kStatus : EventKey::kOther;
    case 9:
      return key == "direction" ? EventKey::kDirection : EventKey::kOther;
    case 10:
      return key == "stock_code" ? EventKey::kStockCode : EventKey::kOther;
    case 12:
      return key == "trading_days" ? EventKey::kTradingDays : EventKey::kOther;
    case 13:
      return key == "amplitude_pct" ? EventKey::kAmplitude : EventKey::kOther;
    case 17:
      return key == "confirmation_date" ? EventKey::kConfirmation : EventKey::kOther;
    default:
      return EventKey::kOther;
  }
}

// A value has a "non-empty text form"; containers do not count as text.
bool has_text(const Json& value) {
  if (value.is_null() || value.is_object() || value.is_array()) return false;
  return !text_form(value).empty();
}

bool is_ordinary(const Json& entry) {
  auto found = entry.find("special_type");
  if (found == entry.end() || found->is_null()) return true;
  if (!found->is_string()) return false;
  std::string mark = to_lower_ascii(found->get_ref<const std::string&>());
  return mark.empty() || mark == "normal";
}

Json member(const Json& entry, const char* key) {
  auto found = entry.find(key);
  return found == entry.end() ? Json() : *found;
}

// The SAX handler. Where the reader stands is kept in `where_`; a container
// that matters to nothing is skipped by depth, and values that must travel as
// the file has them are captured as JSON. A broken rule is only noted: the
// reader goes on to the end, since malformed JSON anywhere outranks a rule.
class ReferenceReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ReferenceReader> {
 public:
  bool Null() { return scalar(Scalar{}); }
  bool Bool(bool b) {
    Scalar value = of(Scalar::Type::kBool);
    value.boolean = b;
    return scalar(value);
  }
  bool Int(int i) { return Int64(i); }
  bool Uint(unsigned u) { return Int64(u); }
  bool Int64(std::int64_t i) {
    Scalar value = of(Scalar::Type::kInt);
    value.integer = i;
    return scalar(value);
  }
  bool Uint64(std::uint64_t u) {
    Scalar value = of(Scalar::Type::kUint);
    value.unsigned_integer = u;
    return scalar(value);
  }
  bool Double(double d) {
    Scalar value = of(Scalar::Type::kDouble);
    value.real = d;
    return scalar(value);
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    Scalar value = of(Scalar::Type::kString);
    value.text = std::string_view(s, n);
    return scalar(value);
  }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    Scalar value = of(Scalar::Type::kRawNumber);
    value.text = std::string_view(s, n);
    if (skip_depth_ == 0 && !capture_.active() && where_ == Where::kEvent) {
      event_scalar(value);  // resolved only where an event's number is read
      return true;
    }
    return scalar(value.resolved());
  }
  bool Key(const char* s, rapidjson::SizeType n, bool);
  bool StartObject() { return open(true); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(false); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  bool valid() const;
  std::unique_ptr<ReferenceData> take();

 private:
  enum class Where { kRoot, kTop, kSecurities, kEvents, kEvent, kVolatility, kDone };

  static Scalar of(Scalar::Type type) {
    Scalar value;
    value.type = type;
    return value;
  }

  bool scalar(const Scalar& value);
  bool open(bool object);
  bool close();
  void begin_section(Section section);
  void finish_capture();
  void add_security(const Json& entry);
  void event_scalar(const Scalar& value);
  void event_container();
  void finish_event();
  void set_confirmation(std::string_view text);
  std::uint32_t intern(std::string_view id);
  Volatility& volatility_slot() {
    if (volatility_.size() <= volatility_code_) volatility_.resize(volatility_code_ + 1);
    return volatility_[volatility_code_];
  }

  Where where_ = Where::kRoot;
  int skip_depth_ = 0;
  JsonCapture capture_;
  bool root_is_object_ = false;
  Section section_ = kIgnored;
  std::array<bool, kSectionCount> seen_{};
  std::array<bool, kSectionCount> broken_{};
  std::array<Json, kSectionCount> values_;

  std::vector<std::string> codes_;
  CodeTable code_of_;
  std::vector<Security> securities_;
  std::vector<Volatility> volatility_;
  std::uint32_t volatility_code_ = kNoCode;
  std::vector<Event> events_;

  std::uint32_t event_count_ = 0;  // elements of `events` so far, kept or not
  EventKey event_key_ = EventKey::kOther;
  Event event_;
  bool event_completed_ = false;
  bool event_broken_ = false;
  bool direction_known_ = false;
};

bool ReferenceReader::Key(const char* s, rapidjson::SizeType n, bool) {
  std::string_view key(s, n);
  if (skip_depth_ > 0) return true;
  if (capture_.active()) {
    capture_.key(key);
  } else if (where_ == Where::kTop) {
    section_ = section_of(key);
  } else if (where_ == Where::kEvent) {
    event_key_ = event_key_of(key);
  } else if (where_ == Where::kVolatility) {
    volatility_code_ = intern(key);
  }
  return true;
}

bool ReferenceReader::scalar(const Scalar& value) {
  if (skip_depth_ > 0) return true;
  if (capture_.active()) {
    capture_.scalar(value.to_json());
    return true;
  }
  switch (where_) {
    case Where::kRoot:
      where_ = Where::kDone;
      break;  // not an object
    case Where::kTop:
      if (section_ == kIgnored) break;
      begin_section(section_);
      if (section_ == kSecurities || section_ == kEvents || section_ == kVolatility) {
        broken_[section_] = true;
      } else {
        values_[section_] = value.to_json();
      }
      break;
    case Where::kSecurities:
      broken_[kSecurities] = true;
      break;
    case Where::kEvents:
      broken_[kEvents] = true;
      ++event_count_;
      break;
    case Where::kEvent:
      event_scalar(value);
      break;
    case Where::kVolatility: {
      Volatility& slot = volatility_slot();
      slot = Volatility{};
      if (value.type != Scalar::Type::kNull && value.type != Scalar::Type::kString) {
        slot.numeric = true;
        slot.value = value.type == Scalar::Type::kDouble ? value.real : value.number();
        slot.file_value = value.to_json();
      }
      break;
    }
    case Where::kDone:
      break;
  }
  return true;
}

bool ReferenceReader::open(bool object) {
  if (skip_depth_ > 0) {
    ++skip_depth_;
    return true;
  }
  if (capture_.active()) {
    capture_.open(object);
    return true;
  }
  switch (where_) {
    case Where::kRoot:
      root_is_object_ = object;
      if (object) {
        where_ = Where::kTop;
      } else {
        where_ = Where::kDone;
        skip_depth_ = 1;
      }
      break;
    case Where::kTop:
      if (section_ == kIgnored) {
        skip_depth_ = 1;
        break;
      }
      begin_section(section_);
      if (section_ == kSecurities || section_ == kEvents) {
        if (object) {
          broken_[section_] = true;
          skip_depth_ = 1;
        } else {
          where_ = section_ == kSecurities ? Where::kSecurities : Where::kEvents;
        }
      } else if (section_ == kVolatility) {
        if (object) {
          where_ = Where::kVolatility;
        } else {
          broken_[section_] = true;
          skip_depth_ = 1;
        }
      } else {
        capture_.open(object);
      }
      break;
    case Where::kSecurities:
      if (object) {
        capture_.open(true);
      } else {
        broken_[kSecurities] = true;
        skip_depth_ = 1;
      }
      break;
    case Where::kEvents:
      if (object) {
        where_ = Where::kEvent;
        event_ = Event{};
        event_.order = event_count_;
        event_.level = kUnknownLevel;
        event_key_ = EventKey::kOther;
        event_completed_ = false;
        event_broken_ = false;
        direction_known_ = false;
      } else {
        broken_[kEvents] = true;
        skip_depth_ = 1;
      }
      ++event_count_;
      break;
    case Where::kEvent:
      event_container();
      skip_depth_ = 1;
      break;
    case Where::kVolatility:
      volatility_slot() = Volatility{};  // an object or array is no number
      skip_depth_ = 1;
      break;
    case Where::kDone:
      skip_depth_ = 1;
      break;
  }
  return true;
}

bool ReferenceReader::close() {
  if (skip_depth_ > 0) {
    --skip_depth_;
    return true;
  }
  if (capture_.active()) {
    if (capture_.close()) finish_capture();
    return true;
  }
  switch (where_) {
    case Where::kEvent:
      finish_event();
      where_ = Where::kEvents;
      break;
    case Where::kSecurities:
    case Where::kEvents:
    case Where::kVolatility:
      where_ = Where::kTop;
      break;
    default:
      where_ = Where::kDone;
      break;
  }
  return true;
}

// A repeated top-level key replaces what the earlier one gave.
void ReferenceReader::begin_section(Section section) {
  seen_[section] = true;
  broken_[section] = false;
  values_[section] = nullptr;
  if (section == kSecurities) securities_.clear();
  if (section == kEvents) {
    events_.clear();
    event_count_ = 0;
  }
  if (section == kVolatility) volatility_.clear();
}

void ReferenceReader::finish_capture() {
  if (where_ == Where::kSecurities) {
    add_security(capture_.take());
  } else {
    values_[section_] = capture_.take();
  }
}

void ReferenceReader::add_security(const Json& entry) {
  Json id = member(entry, "security_id");
  // An id must be a text or a number; other types are refused.
  if (!(id.is_string() || id.is_number()) || text_form(id).empty()) {
    broken_[kSecurities] = true;
    return;
  }
  Security security;
  security.code = intern(text_form(id));
  security.name = member(entry, "name");
  security.industry_code = member(entry, "industry_code");
  security.industry_name = member(entry, "industry_name");
  if (is_truthy(security.industry_code)) {
    security.industry_key = security.industry_code;
  } else if (is_truthy(security.industry_name)) {
    security.industry_key = security.industry_name;
  }
  security.ordinary = is_ordinary(entry);
  securities_.push_back(std::move(security));
}

void ReferenceReader::event_scalar(const Scalar& value) {
  using Type = Scalar::Type;
  bool is_text = value.type == Type::kString;
  switch (event_key_) {
    case EventKey::kOther:
      break;
    case EventKey::kStatus:
      event_completed_ = is_text && value.text == "completed";
      break;
    case EventKey::kStockCode:
      event_.code = value.type == Type::kNull ? kNoCode
                    : is_text                 ? intern(value.text)
                                              : intern(text_form(value.to_json()));
      break;
    case EventKey::kLevel:
      event_.level = kUnknownLevel;
      for (std::uint8_t i = 0; i < DEFAULT_CONFIGS.size(); ++i) {
        if (is_text && value.text == DEFAULT_CONFIGS[i].key) event_.level = i;
      }
      break;
    case EventKey::kDirection:
      direction_known_ = is_text && (value.text == "up" || value.text == "down");
      event_.direction =
          direction_known_ && value.text == "down" ? TrendDirection::kDown : TrendDirection::kUp;
      break;
    case EventKey::kConfirmation:
      if (value.type == Type::kNull) {
        set_confirmation("");
      } else if (is_text) {
        set_confirmation(value.text);
      } else {
        set_confirmation(text_form(value.to_json()));
      }
      break;
    case EventKey::kTradingDays:
      event_.trading_days = value.number();
      break;
    case EventKey::kAmplitude:
      event_.amplitude_pct = value.number();
      break;
  }
}

// An object or array where an event has a scalar.
void ReferenceReader::event_container() {
  switch (event_key_) {
    case EventKey::kStatus:
      event_completed_ = false;
      break;
    case EventKey::kStockCode:
    case EventKey::kConfirmation:
      event_broken_ = true;
      break;  // no text form to compare
    case EventKey::kLevel:
      event_.level = kUnknownLevel;
      break;
    case EventKey::kDirection:
      direction_known_ = false;
      break;
    case EventKey::kTradingDays:
      event_.trading_days = kNaN;
      break;
    case EventKey::kAmplitude:
      event_.amplitude_pct = kNaN;
      break;
    case EventKey::kOther:
      break;
  }
}

void ReferenceReader::finish_event() {
  if (!event_completed_ || event_broken_) {
    broken_[kEvents] = true;
    return;
  }
  if (event_.level != kUnknownLevel && direction_known_ && event_.code != kNoCode) {
    events_.push_back(event_);
  }
}

void ReferenceReader::set_confirmation(std::string_view text) {
  size_t size = std::min(text.size(), event_.confirmation.size());
  std::copy_n(text.data(), size, event_.confirmation.data());
  event_.confirmation_size = static_cast<std::uint8_t>(size);
  event_.confirmation_longer = text.size() > size;
}

std::uint32_t ReferenceReader::intern(std::string_view id) {
  if (auto found = code_of_.find(id); found != code_of_.end()) return found->second;
  auto code = static_cast<std::uint32_t>(codes_.size());
  codes_.emplace_back(id);
  code_of_.emplace(codes_.back(), code);
  return code;
}

bool ReferenceReader::valid() const {
  auto present = [&](Section s) { return seen_[s] && !broken_[s]; };
  const Json& schema = values_[kSchemaVersion];
  const Json& algorithm = values_[kAlgorithmVersion];
  return root_is_object_ && schema.is_string() && schema.get_ref<const std::string&>() == "1.0" &&
         algorithm.is_string() && algorithm.get_ref<const std::string&>() == ALGORITHM_VERSION &&
         present(kSecurities) && present(kEvents) && present(kVolatility) &&
         has_text(values_[kDatasetVersion]) && has_text(values_[kDataDate]);
}

std::unique_ptr<ReferenceData> ReferenceReader::take() {
  auto data = std::make_unique<ReferenceData>();
  data->dataset_version = std::move(values_[kDatasetVersion]);
  data->data_date = std::move(values_[kDataDate]);
  size_t code_count = codes_.size();
  data->codes = std::move(codes_);
  data->code_of = std::move(code_of_);
  data->securities = std::move(securities_);
  data->security_of_code.assign(code_count, -1);
  for (size_t i = 0; i < data->securities.size(); ++i) {
    data->security_of_code[data->securities[i].code] = static_cast<std::int32_t>(i);
  }
  volatility_.resize(code_count);
  data->volatility_of_code = std::move(volatility_);

  // Group the events of covered securities by code, keeping file order: a
  // counting sort, so that a million events need no comparison sort.
  std::vector<std::uint32_t>& offsets = data->event_offsets;
  offsets.assign(code_count + 1, 0);
  for (const Event& event : events_) {
    if (data->security_of_code[event.code] >= 0) ++offsets[event.code + 1];
  }
  for (size_t c = 0; c < code_count; ++c) offsets[c + 1] += offsets[c];
  data->events.resize(offsets[code_count]);
  std::vector<std::uint32_t> next(offsets.begin(), offsets.end() - 1);
  for (const Event& event : events_) {
    if (data->security_of_code[event.code] >= 0) data->events[next[event.code]++] = event;
  }
  std::vector<Event>().swap(events_);
  return data;
}

// The file opened for reading bytes; null with errno set when it cannot be.
FILE* open_for_reading(const std::filesystem::path& path) {
#ifdef _WIN32
  return ::_wfopen(path.c_str(), L"rb");
#else
  return std::fopen(path.c_str(), "rb");
#endif
}

// Whether the whole file is UTF-8, read in pieces; a sequence cut by a piece's
// end is carried into the next.
bool file_is_utf8(const std::filesystem::path& path) {
  FILE* file = open_for_reading(path);
  if (file == nullptr) return true;  // the parse failure stands
  std::string piece;
  std::vector<char> buffer(kBufferSize);
  bool valid = true;
  while (valid) {
    size_t read = std::fread(buffer.data(), 1, buffer.size(), file);
    if (read == 0) break;
    piece.append(buffer.data(), read);
    size_t cut = piece.size();
    for (size_t back = 1; back <= 3 && back <= piece.size(); ++back) {
      auto byte = static_cast<unsigned char>(piece[piece.size() - back]);
      if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
      size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
      if (length > back) cut = piece.size() - back;
      break;
    }
    valid = is_valid_utf8(std::string_view(piece).substr(0, cut));
    piece.erase(0, cut);
  }
  std::fclose(file);
  return valid && is_valid_utf8(piece);
}

}  // namespace

bool Event::confirmed_by(std::string_view date) const {
  std::string_view head(confirmation.data(), confirmation_size);
  int order = head.compare(date);
  // A text that goes on past an equal head is the greater one.
  return order < 0 || (order == 0 && !confirmation_longer);
}

std::uint32_t ReferenceData::find_code(std::string_view id) const {
  auto found = code_of.find(id);
  return found == code_of.end() ? kNoCode : found->second;
}

const Security* ReferenceData::security(std::string_view id) const {
  std::uint32_t code = find_code(id);
  if (code == kNoCode || security_of_code[code] < 0) return nullptr;
  return &securities[static_cast<size_t>(security_of_code[code])];
}

std::span<const Event> ReferenceData::events_of(std::uint32_t code) const {
  return std::span<const Event>(events).subspan(event_offsets[code],
                                                event_offsets[code + 1] - event_offsets[code]);
}

std::unique_ptr<const ReferenceData> read_reference_file(const std::filesystem::path& path) {
  FILE* file = open_for_reading(path);
  if (file == nullptr) fail_invalid(os_error_kind(errno));
  std::vector<char> buffer(kBufferSize);
  rapidjson::FileReadStream stream(file, buffer.data(), buffer.size());
  ReferenceReader handler;
  rapidjson::Reader reader;
  errno = 0;
  bool parsed = !reader.Parse<kParseFlags>(stream, handler).IsError();
  int read_error = std::ferror(file) ? (errno != 0 ? errno : EIO) : 0;
  std::fclose(file);
  if (read_error != 0) fail_invalid(os_error_kind(read_error));
  if (!parsed) fail_invalid(file_is_utf8(path) ? "JSONDecodeError" : "UnicodeDecodeError");
  if (!handler.valid()) fail_invalid("ValueError");
  return handler.take();
}

}  // namespace corvanel::reference_internal
