// Reads a trend reference file straight into the compact loaded form with
// the core JSON reader: the file is large (about 0.5 GB for the whole
// market), and a document tree of it would take several times that.
//
// The top-level object is walked member by member; each member's value is
// one read of the core reader, apart from the `events` array, whose elements
// are read in pieces on several threads. A piece starts at a guessed element
// boundary; it is kept only when the piece before it ended exactly there,
// else that stretch is read again from where the piece before it ended, so
// the result is always the one a single reader gives.
#include "analytics/local_trend_reference_data.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>

#include "core/errors.h"
#include "core/regular_file.h"
#include "core/text.h"

namespace corvanel::reference_internal {
namespace {

using trend_internal::text_form;

// Stands for "no number" in an event's trading days and amplitude, which saves a separate flag per
// field.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Lies outside the indexes of DEFAULT_CONFIGS. finish_event drops events that still carry it, so
// it does not reach the loaded data.
constexpr std::uint8_t kUnknownLevel = 0xFF;
// The containers around an element of `events`: the file's object, the array.
constexpr int kAroundEvent = 2;

// Every refusal of the library's content goes through here, so callers see a single exception type
// whose message ends in `kind`.
[[noreturn]] void fail_invalid(std::string_view kind) {
  throw LocalTrendReferenceError("本地趋势参考库无效：" + std::string(kind));
}

// --- the file's bytes ------------------------------------------------------------

size_t skip_space(std::string_view text, size_t at) {
  // Skips the four blanks that JSON allows. At the end of the text the result is text.size(), so
  // callers must check the position before they index with it.
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\n' || text[at] == '\r' || text[at] == '\t')) {
    ++at;
  }
  return at;
}

// A JSON text; the kind of the failure for one that is not.
[[noreturn]] void fail_not_json(std::string_view text) {
  // The whole text is checked, so invalid UTF-8 anywhere decides the kind, even when the reader
  // stopped at an earlier syntax error.
  fail_invalid(is_valid_utf8(text) ? "JSONDecodeError" : "UnicodeDecodeError");
}

// --- codes -----------------------------------------------------------------------

struct Codes {
  std::vector<std::string> texts;
  CodeTable of;

  // Gives an id its existing code or the next free one: interning A, B, A yields 0, 1, 0.
  std::uint32_t intern(std::string_view id) {
    if (auto found = of.find(id); found != of.end()) return found->second;
    auto code = static_cast<std::uint32_t>(texts.size());
    texts.emplace_back(id);
    of.emplace(texts.back(), code);
    return code;
  }
};

// --- events ----------------------------------------------------------------------

// The events of one stretch of the `events` array, with codes of its own.
struct EventPiece {
  size_t start = 0;
  std::vector<Event> events;  // code: of `codes`; order: within the piece
  Codes codes;
  // Refused and dropped elements count as well, because take() adds these totals up to turn
  // positions within a piece into positions in the file.
  std::uint32_t elements = 0;  // elements read, kept or not
  bool broken = false;         // an element broke a rule
  bool failed = false;         // not JSON from `start` on
  // The next piece is accepted only if it started at exactly this position.
  size_t end = 0;              // the next element's first byte, or just past "]"
  bool array_end = false;
};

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

// Switches on the length first, so that a key costs at most one text comparison; this runs for
// every member of every event.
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

// A number of an event as trend_internal::number reads it; NaN for none.
double event_number(const Json& value) {
  return trend_internal::number(value).value_or(kNaN);
}

// Reads one element of `events` at a time into a piece.
class EventElementReader final : public JsonEvents {
 public:
  explicit EventElementReader(EventPiece& piece) : piece_(piece) {}

  // Must be called before each element, since `depth_` and `in_event_` decide how the first
  // callback is taken.
  void begin() {
    depth_ = 0;
    in_event_ = false;
  }

  bool null() override { return scalar(Json()); }
  bool boolean(bool value) override { return scalar(Json(value)); }
  bool integer(std::int64_t value) override {
    // The two numeric members are stored directly, without building a Json value for each number.
    if (ready_for_number()) return number(static_cast<double>(value));
    return scalar(Json(value));
  }
  bool unsigned_integer(std::uint64_t value) override {
    if (ready_for_number()) return number(static_cast<double>(value));
    return scalar(Json(value));
  }
  bool real(double value) override {
    // Infinities become NaN here, so they count as no number.
    if (ready_for_number()) return number(std::isfinite(value) ? value : kNaN);
    return scalar(Json(value));
  }
  bool string(std::string_view value) override {
    if (depth_ == 0) return element_not_object();
    if (!in_member()) return true;
    switch (key_) {
      case EventKey::kStatus:
        completed_ = value == "completed";
        break;
      case EventKey::kStockCode:
        event_.code = piece_.codes.intern(value);
        break;
      case EventKey::kLevel:
        set_level(value);
        break;
      case EventKey::kDirection:
        set_direction(value);
        break;
      case EventKey::kConfirmation:
        set_confirmation(value);
        break;
      case EventKey::kTradingDays:
        event_.trading_days = event_number(Json(value));
        break;
      case EventKey::kAmplitude:
        event_.amplitude_pct = event_number(Json(value));
        break;
      case EventKey::kOther:
        break;
    }
    return true;
  }
  bool key(std::string_view name) override {
    // Keys of nested objects are ignored; otherwise they would redirect the values that follow to
    // the wrong member.
    if (in_member()) key_ = event_key_of(name);
    return true;
  }
  bool start_object() override { return open(true); }
  bool end_object() override {
    // The test of `in_event_` keeps the end of an object from finishing an event that was never
    // started.
    if (--depth_ == 0 && in_event_) finish_event();
    return true;
  }
  bool start_array() override { return open(false); }
  bool end_array() override {
    --depth_;
    return true;
  }

 private:
  // Directly inside an event object: at a member or its value.
  bool in_member() const { return in_event_ && depth_ == 1; }
  // An element that is an array is marked broken but still read to its end, so the depth has to be
  // counted for it too.
  bool open(bool object) {
    if (depth_ == 0) {
      object ? start_event() : void(element_not_object());
    } else if (in_member()) {
      member_container();
    }
    ++depth_;
    return true;
  }
  bool ready_for_number() const {
    return in_member() && (key_ == EventKey::kTradingDays || key_ == EventKey::kAmplitude);
  }
  bool number(double value) {
    (key_ == EventKey::kTradingDays ? event_.trading_days : event_.amplitude_pct) = value;
    return true;
  }
  bool element_not_object() {
    piece_.broken = true;
    // Returning true lets the reader go on: malformed JSON later in the file must still be found,
    // as it outranks a broken rule.
    return true;
  }
  void start_event() {
    in_event_ = true;
    event_ = Event{};
    // The position within the piece for now; take() adds the number of elements in the pieces
    // before it.
    event_.order = piece_.elements;
    event_.level = kUnknownLevel;
    key_ = EventKey::kOther;
    completed_ = false;
    broken_ = false;
    direction_known_ = false;
  }
  // A value that is not text (null, a boolean, a number) of an event member.
  bool scalar(const Json& value) {
    if (depth_ == 0) return element_not_object();
    if (!in_member()) return true;
    switch (key_) {
      case EventKey::kStatus:
        completed_ = false;
        break;
      case EventKey::kStockCode:
        // Null leaves the event without a code, so it is dropped at the end; a number or boolean
        // is interned by its text form.
        event_.code = value.is_null() ? kNoCode : piece_.codes.intern(text_form(value));
        break;
      case EventKey::kLevel:
        event_.level = kUnknownLevel;
        break;
      case EventKey::kDirection:
        direction_known_ = false;
        event_.direction = TrendDirection::kUp;
        break;
      case EventKey::kConfirmation:
        // A null date is stored as an empty text, which sorts before any non-empty date and so
        // counts as confirmed.
        set_confirmation(value.is_null() ? "" : text_form(value));
        break;
      case EventKey::kTradingDays:
        event_.trading_days = event_number(value);
        break;
      case EventKey::kAmplitude:
        event_.amplitude_pct = event_number(value);
        break;
      case EventKey::kOther:
        break;
    }
    return true;
  }
  // An object or array where an event has a scalar.
  void member_container() {
    switch (key_) {
      case EventKey::kStatus:
        completed_ = false;
        break;
      case EventKey::kStockCode:
      case EventKey::kConfirmation:
        // Not undone by a later member of the same name; finish_event then marks the piece broken,
        // and the whole library is refused.
        broken_ = true;  // no text form to compare
        break;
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
  void set_level(std::string_view text) {
    // Reset first, so that an unknown text does not leave the level of an earlier duplicate member
    // in place.
    event_.level = kUnknownLevel;
    for (std::uint8_t i = 0; i < DEFAULT_CONFIGS.size(); ++i) {
      if (text == DEFAULT_CONFIGS[i].key) event_.level = i;
    }
  }
  void set_direction(std::string_view text) {
    direction_known_ = text == "up" || text == "down";
    event_.direction = text == "down" ? TrendDirection::kDown : TrendDirection::kUp;
  }
  // Keeps at most the 10 bytes that the array holds and notes whether more followed:
  // "2024-03-05T09:30" is stored as "2024-03-05" with `confirmation_longer` set. Clearing the
  // array first leaves no bytes of an earlier value behind.
  void set_confirmation(std::string_view text) {
    size_t size = std::min(text.size(), event_.confirmation.size());
    event_.confirmation.fill(0);
    std::copy_n(text.data(), size, event_.confirmation.data());
    event_.confirmation_size = static_cast<std::uint8_t>(size);
    event_.confirmation_longer = text.size() > size;
  }
  // Separates two outcomes. An event that is not "completed", or has a container as its code or
  // date, makes the library invalid; one with an unknown level, an unknown direction or no code is
  // merely left out.
  void finish_event() {
    in_event_ = false;
    if (!completed_ || broken_) {
      piece_.broken = true;
      return;
    }
    if (event_.level != kUnknownLevel && direction_known_ && event_.code != kNoCode) {
      piece_.events.push_back(event_);
    }
  }

  EventPiece& piece_;
  int depth_ = 0;
  bool in_event_ = false;
  EventKey key_ = EventKey::kOther;
  Event event_;
  bool completed_ = false;
  bool broken_ = false;
  bool direction_known_ = false;
};

// Reads elements from `start` (an element's first byte) until the next
// element begins at or after `stop`, or the array ends.
void read_piece(std::string_view text, size_t start, size_t stop, EventPiece& piece) {
  piece.start = start;
  EventElementReader reader(piece);
  size_t at = start;
  for (;;) {
    reader.begin();
    std::optional<size_t> used = read_json_value_events(text.substr(at), reader, kAroundEvent);
    if (!used) {
      piece.failed = true;
      return;
    }
    ++piece.elements;
    at += *used;
    if (at < text.size() && text[at] == ',') {
      at = skip_space(text, at + 1);
      if (at >= stop) break;
      continue;
    }
    if (at < text.size() && text[at] == ']') {
      piece.array_end = true;
      ++at;
      break;
    }
    piece.failed = true;
    return;
  }
  piece.end = at;
}

// The first byte of what looks like an element of an array of objects at or
// after `from`: a "{" after a "," after a "}". It may be wrong (inside a
// text, or in an array nested in an element): the reading checks it.
size_t guess_element_start(std::string_view text, size_t from) {
  // Jumps from one "}" to the next with memchr. In `{"a":1}, {"b":2}` a search from the start
  // returns the position of the second "{"; when no such place is left the result is npos.
  while (from < text.size()) {
    const void* found = std::memchr(text.data() + from, '}', text.size() - from);
    if (!found) return std::string_view::npos;
    size_t at = static_cast<size_t>(static_cast<const char*>(found) - text.data());
    size_t comma = skip_space(text, at + 1);
    if (comma < text.size() && text[comma] == ',') {
      size_t next = skip_space(text, comma + 1);
      if (next < text.size() && text[next] == '{') return next;
    }
    from = at + 1;
  }
  return std::string_view::npos;
}

unsigned piece_count(const ReadOptions& options, size_t bytes) {
  if (bytes < options.parallel_from_bytes) return 1;
  unsigned threads = options.threads;
  // hardware_concurrency() may return 0 when the count is unknown; the clamp makes that 1 and caps
  // the automatic choice at 8. A count given in the options is used as it is.
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  return threads;
}

// The elements of the array whose first element starts at `first`, read in
// pieces; the position just past its "]". Throws for text that is not JSON.
size_t read_events(std::string_view text, size_t first, const ReadOptions& options,
                   std::vector<EventPiece>& accepted) {
  unsigned count = piece_count(options, text.size() - first);
  std::vector<size_t> starts = {first};
  for (unsigned k = 1; k < count; ++k) {
    size_t guess = guess_element_start(text, first + (text.size() - first) / count * k);
    if (guess == std::string_view::npos) break;
    if (guess > starts.back()) starts.push_back(guess);
  }
  auto stop_of = [&](size_t k) { return k + 1 < starts.size() ? starts[k + 1] : text.size(); };
  std::vector<EventPiece> pieces(starts.size());
  {
    std::vector<std::thread> threads;
    for (size_t k = 1; k < starts.size(); ++k) {
      threads.emplace_back([&, k] { read_piece(text, starts[k], stop_of(k), pieces[k]); });
    }
    read_piece(text, starts[0], stop_of(0), pieces[0]);
    for (std::thread& thread : threads) thread.join();
  }
  // Keep each piece that starts where the one before ended; read again from
  // there when one does not.
  size_t at = first;
  for (size_t k = 0; k < starts.size(); ++k) {
    if (starts[k] != at) {
      pieces[k] = EventPiece();
      read_piece(text, at, stop_of(k), pieces[k]);
    }
    if (pieces[k].failed) fail_not_json(text);
    at = pieces[k].end;
    accepted.push_back(std::move(pieces[k]));
    if (accepted.back().array_end) return at;
  }
  fail_not_json(text);
}

// --- the other members ------------------------------------------------------------

enum Section : int {
  kSchemaVersion,
  kAlgorithmVersion,
  kDatasetVersion,
  kDataDate,
  kSecurities,
  kEvents,
  kVolatility,
  kSectionCount,
  // Equal to the size of the arrays in Sections, so it must not be used as an index; read_member
  // returns before it could be.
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

// A mark that is absent, null, empty or "normal" in any letter case is ordinary. A mark that is
// not a text makes the security special.
bool is_ordinary(const Json& entry) {
  auto found = entry.find("special_type");
  if (found == entry.end() || found->is_null()) return true;
  if (!found->is_string()) return false;
  std::string mark = to_lower_ascii(found->get_ref<const std::string&>());
  return mark.empty() || mark == "normal";
}

// A key of the file's object.
class KeyReader final : public JsonEvents {
 public:
  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool integer(std::int64_t) override { return false; }
  bool unsigned_integer(std::uint64_t) override { return false; }
  bool real(double) override { return false; }
  bool string(std::string_view value) override {
    text.assign(value);
    return true;
  }
  bool key(std::string_view) override { return false; }
  bool start_object() override { return false; }
  bool end_object() override { return false; }
  bool start_array() override { return false; }
  bool end_array() override { return false; }
  std::string text;
};

// The file's members but the events; a broken rule is only noted, since
// malformed JSON anywhere outranks it.
class Sections {
 public:
  // Reads the member `key` whose value starts at `at`; where it ends.
  size_t read_member(std::string_view text, std::string_view key, size_t at,
                     const ReadOptions& options);
  bool valid() const;
  std::unique_ptr<ReferenceData> take();

 private:
  // Called at each occurrence of a known member, so a repeated one replaces the earlier value
  // together with any fault noted for it. Ids interned for the earlier value keep their codes,
  // which does no harm: such a code merely has no security.
  void begin(Section section) {
    seen_[section] = true;
    broken_[section] = false;
    values_[section] = nullptr;
    if (section == kSecurities) securities_.clear();
    if (section == kEvents) pieces_.clear();
    if (section == kVolatility) volatility_.clear();
  }
  // One whole value with `events`; throws when it is not JSON.
  static size_t read_value(std::string_view text, size_t at, JsonEvents& events) {
    // Passes 1 because only the file's object surrounds the value.
    std::optional<size_t> used = read_json_value_events(text.substr(at), events, 1);
    if (!used) fail_not_json(text);
    return at + *used;
  }
  size_t read_securities(std::string_view text, size_t at);
  size_t read_volatility(std::string_view text, size_t at);
  void add_security(const Json& entry);

  // Shared by the securities and the volatilities, so that one id has one code in both; the
  // events' own codes are merged in by take().
  Codes codes_;
  std::array<bool, kSectionCount> seen_{};
  std::array<bool, kSectionCount> broken_{};
  std::array<Json, kSectionCount> values_;
  std::vector<Security> securities_;
  std::vector<Volatility> volatility_;  // by code
  std::vector<EventPiece> pieces_;
};

size_t Sections::read_member(std::string_view text, std::string_view key, size_t at,
                             const ReadOptions& options) {
  Section section = section_of(key);
  if (section == kIgnored) {
    NoOpJsonEvents ignored;
    return read_value(text, at, ignored);
  }
  begin(section);
  if (at >= text.size()) fail_not_json(text);
  if (section == kSecurities) return read_securities(text, at);
  if (section == kVolatility) return read_volatility(text, at);
  if (section == kEvents && text[at] == '[') {
    size_t first = skip_space(text, at + 1);
    if (first < text.size() && text[first] == ']') return first + 1;
    return read_events(text, first, options, pieces_);
  }
  if (section == kEvents) {
    broken_[kEvents] = true;  // not an array
    NoOpJsonEvents ignored;
    return read_value(text, at, ignored);
  }
  JsonBuilder value;
  size_t end = read_value(text, at, value);
  values_[section] = value.take();
  return end;
}

// The array of security entries: each element an object, kept as JSON.
size_t Sections::read_securities(std::string_view text, size_t at) {
  if (text[at] != '[') {
    broken_[kSecurities] = true;
    NoOpJsonEvents ignored;
    return read_value(text, at, ignored);
  }
  at = skip_space(text, at + 1);
  if (at < text.size() && text[at] == ']') return at + 1;
  for (;;) {
    JsonBuilder entry;
    std::optional<size_t> used = read_json_value_events(text.substr(at), entry, kAroundEvent);
    if (!used) fail_not_json(text);
    at += *used;
    Json value = entry.take();
    if (value.is_object()) {
      add_security(value);
    } else {
      broken_[kSecurities] = true;
    }
    if (at < text.size() && text[at] == ',') {
      at = skip_space(text, at + 1);
      continue;
    }
    if (at < text.size() && text[at] == ']') return at + 1;
    fail_not_json(text);
  }
}

void Sections::add_security(const Json& entry) {
  Json id = member(entry, "security_id");
  // An id must be a text or a number; other types are refused.
  if (!(id.is_string() || id.is_number()) || text_form(id).empty()) {
    broken_[kSecurities] = true;
    return;
  }
  Security security;
  security.code = codes_.intern(text_form(id));
  security.name = member(entry, "name");
  security.industry_code = member(entry, "industry_code");
  security.industry_name = member(entry, "industry_name");
  // The code takes precedence over the name as the value that peers are matched on; with neither,
  // the key keeps its initial value.
  if (is_truthy(security.industry_code)) {
    security.industry_key = security.industry_code;
  } else if (is_truthy(security.industry_name)) {
    security.industry_key = security.industry_name;
  }
  security.ordinary = is_ordinary(entry);
  securities_.push_back(std::move(security));
}

// `volatility_60`: an object from security id to a number.
class VolatilityReader final : public JsonEvents {
 public:
  VolatilityReader(Codes& codes, std::vector<Volatility>& slots) : codes_(codes), slots_(slots) {}

  bool null() override { return put(Volatility{}); }
  // A boolean counts as a number, 1 or 0, while `file_value` keeps it as a boolean.
  bool boolean(bool value) override { return number(Json(value), value ? 1.0 : 0.0); }
  bool integer(std::int64_t value) override {
    return number(Json(value), static_cast<double>(value));
  }
  bool unsigned_integer(std::uint64_t value) override {
    return number(Json(value), static_cast<double>(value));
  }
  bool real(double value) override { return number(Json(value), value); }
  bool string(std::string_view) override { return put(Volatility{}); }
  bool key(std::string_view name) override {
    // Only ids of the outer object are interned; keys nested in a member's value are none.
    if (depth_ == 1) code_ = codes_.intern(name);
    return true;
  }
  bool start_object() override { return open(true); }
  bool start_array() override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool is_object() const { return object_; }

 private:
  bool open(bool object) {
    if (depth_ == 0) object_ = object;
    if (depth_ == 1) put(Volatility{});  // an object or array is no number
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  bool number(Json file_value, double value) {
    return put(Volatility{true, value, std::move(file_value)});
  }
  bool put(Volatility slot) {
    // Ignores values nested deeper, and all values when the section turned out to be an array.
    if (depth_ != 1 || !object_) return true;
    // The code may be new or come from the securities, so the vector grows on demand: code 7 with
    // 5 slots makes it 8 long.
    if (slots_.size() <= code_) slots_.resize(code_ + 1);
    slots_[code_] = std::move(slot);
    return true;
  }

  Codes& codes_;
  std::vector<Volatility>& slots_;
  int depth_ = 0;
  bool object_ = false;
  std::uint32_t code_ = kNoCode;
};

size_t Sections::read_volatility(std::string_view text, size_t at) {
  VolatilityReader reader(codes_, volatility_);
  size_t end = read_value(text, at, reader);
  if (!reader.is_object()) broken_[kVolatility] = true;
  return end;
}

// Judged once the whole file has been read. A member must have been seen and its last occurrence
// must be sound; a single broken piece spoils the events. A library made with another algorithm
// version is refused.
bool Sections::valid() const {
  auto present = [&](Section s) { return seen_[s] && !broken_[s]; };
  bool events_broken = std::any_of(pieces_.begin(), pieces_.end(),
                                   [](const EventPiece& piece) { return piece.broken; });
  const Json& schema = values_[kSchemaVersion];
  const Json& algorithm = values_[kAlgorithmVersion];
  return schema.is_string() && schema.get_ref<const std::string&>() == "1.0" &&
         algorithm.is_string() && algorithm.get_ref<const std::string&>() == ALGORITHM_VERSION &&
         present(kSecurities) && present(kEvents) && !events_broken && present(kVolatility) &&
         has_text(values_[kDatasetVersion]) && has_text(values_[kDataDate]);
}

// Moves everything into the loaded form and leaves this object emptied, so it may be called once,
// after valid() has agreed.
std::unique_ptr<ReferenceData> Sections::take() {
  // The pieces' codes join the file's, in the order they first appear.
  std::vector<std::vector<std::uint32_t>> code_maps;
  for (const EventPiece& piece : pieces_) {
    std::vector<std::uint32_t>& map = code_maps.emplace_back();
    // Translates a piece's codes to the file's: if the piece numbered B, A as 0, 1 and the file
    // has A as 0 and B as 1, the map is {1, 0}.
    for (const std::string& id : piece.codes.texts) map.push_back(codes_.intern(id));
  }
  auto data = std::make_unique<ReferenceData>();
  data->dataset_version = std::move(values_[kDatasetVersion]);
  data->data_date = std::move(values_[kDataDate]);
  // Read after all codes have been merged and before the texts are moved away; the tables below
  // are sized by it.
  size_t code_count = codes_.texts.size();
  data->codes = std::move(codes_.texts);
  data->code_of = std::move(codes_.of);
  data->securities = std::move(securities_);
  data->security_of_code.assign(code_count, -1);
  for (size_t i = 0; i < data->securities.size(); ++i) {
    // When an id is listed twice, the later entry is the one found by security(); both remain in
    // `securities`.
    data->security_of_code[data->securities[i].code] = static_cast<std::int32_t>(i);
  }
  // Gives every code a slot, including ids that have no volatility, so that lookups by code stay
  // in range.
  volatility_.resize(code_count);
  data->volatility_of_code = std::move(volatility_);

  // Group the events of covered securities by code, keeping file order: a
  // counting sort, so that a million events need no comparison sort.
  std::vector<std::uint32_t>& offsets = data->event_offsets;
  // Counts go one place to the right of their code, so that the running sum turns them into start
  // positions. Counts of 2, 0 and 3 give 0, 2, 2, 5: code 1 has an empty range and code 2 holds
  // positions 2 to 4.
  offsets.assign(code_count + 1, 0);
  auto covered = [&](std::uint32_t code) { return data->security_of_code[code] >= 0; };
  for (size_t p = 0; p < pieces_.size(); ++p) {
    for (const Event& event : pieces_[p].events) {
      // Indexing is sound because finish_event keeps no event without a code.
      std::uint32_t code = code_maps[p][event.code];
      if (covered(code)) ++offsets[code + 1];
    }
  }
  for (size_t c = 0; c < code_count; ++c) offsets[c + 1] += offsets[c];
  data->events.resize(offsets[code_count]);
  // The next free position of each code, as a copy, since `offsets` itself must keep the starts.
  std::vector<std::uint32_t> next(offsets.begin(), offsets.end() - 1);
  std::uint32_t base = 0;
  for (size_t p = 0; p < pieces_.size(); ++p) {
    for (const Event& event : pieces_[p].events) {
      std::uint32_t code = code_maps[p][event.code];
      if (!covered(code)) continue;
      Event& placed = data->events[next[code]++];
      placed = event;
      placed.code = code;
      // Position 5 in a piece that follows 1000 elements becomes 1005.
      placed.order += base;
    }
    base += pieces_[p].elements;
    // Swapping with an empty vector frees the memory at once, which clear() would not do; it keeps
    // the pieces and the grouped copy from standing side by side in full.
    std::vector<Event>().swap(pieces_[p].events);
  }
  return data;
}

// The file's object, member by member.
std::unique_ptr<ReferenceData> read_document(std::string_view text, const ReadOptions& options) {
  size_t at = skip_space(text, 0);
  if (at >= text.size() || text[at] != '{') {
    NoOpJsonEvents ignored;
    if (!read_json_events(text, ignored)) fail_not_json(text);
    fail_invalid("ValueError");  // JSON, but not an object
  }
  Sections sections;
  at = skip_space(text, at + 1);
  if (at < text.size() && text[at] == '}') {
    ++at;
  } else {
    for (;;) {
      KeyReader key;
      std::optional<size_t> used = read_json_value_events(text.substr(at), key, 1);
      if (!used || at + *used >= text.size() || text[at + *used] != ':') fail_not_json(text);
      at = skip_space(text, at + *used + 1);
      at = sections.read_member(text, key.text, at, options);
      at = skip_space(text, at);
      if (at < text.size() && text[at] == ',') {
        at = skip_space(text, at + 1);
        continue;
      }
      if (at < text.size() && text[at] == '}') {
        ++at;
        break;
      }
      fail_not_json(text);
    }
  }
  if (skip_space(text, at) != text.size()) fail_not_json(text);
  if (!sections.valid()) fail_invalid("ValueError");
  return sections.take();
}

}  // namespace

bool has_text(const Json& value) {
  if (value.is_null() || value.is_object() || value.is_array()) return false;
  return !trend_internal::text_form(value).empty();
}

// Compares as text, which for dates written year first with fixed widths is also the order in
// time. A stored "2024-03-05" is confirmed by "2024-03-05"; the same head with more text behind it
// is confirmed only from "2024-03-06" on.
bool Event::confirmed_by(std::string_view date) const {
  std::string_view head(confirmation.data(), confirmation_size);
  int order = head.compare(date);
  // A text that goes on past an equal head is the greater one.
  return order < 0 || (order == 0 && !confirmation_longer);
}

bool Event::operator==(const Event& other) const {
  // Counts two NaN as equal, since NaN stands for a missing number here and plain comparison would
  // make such an event differ from itself.
  auto same = [](double a, double b) { return a == b || (a != a && b != b); };
  return code == other.code && order == other.order && same(trading_days, other.trading_days) &&
         same(amplitude_pct, other.amplitude_pct) &&
         std::string_view(confirmation.data(), confirmation_size) ==
             std::string_view(other.confirmation.data(), other.confirmation_size) &&
         confirmation_longer == other.confirmation_longer && level == other.level &&
         direction == other.direction;
}

std::uint32_t ReferenceData::find_code(std::string_view id) const {
  auto found = code_of.find(id);
  return found == code_of.end() ? kNoCode : found->second;
}

// Null both for an unknown id and for one that has a code only because it occurs among the
// volatilities or events.
const Security* ReferenceData::security(std::string_view id) const {
  std::uint32_t code = find_code(id);
  if (code == kNoCode || security_of_code[code] < 0) return nullptr;
  return &securities[static_cast<size_t>(security_of_code[code])];
}

// `code` must be a valid index: kNoCode from find_code may not be passed. The range is empty for a
// code without events.
std::span<const Event> ReferenceData::events_of(std::uint32_t code) const {
  return std::span<const Event>(events).subspan(event_offsets[code],
                                                event_offsets[code + 1] - event_offsets[code]);
}

std::unique_ptr<const ReferenceData> read_reference_text(std::string_view text,
                                                         const ReadOptions& options) {
  return read_document(text, options);
}

std::unique_ptr<const ReferenceData> read_reference_file(const std::filesystem::path& path,
                                                         const ReadOptions& options) {
  std::optional<LoadedFile> file;
  try {
    file.emplace(read_regular_file(path));
  } catch (const IoError& error) {
    fail_invalid(error_kind(error));
  }
  return read_document(file->text(), options);
}

}  // namespace corvanel::reference_internal
