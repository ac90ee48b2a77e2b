#include "core/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>
#include <vector>

#include "core/text.h"

namespace corvanel {
namespace {

// Powers up to 10^22 are exact as doubles, which the fast path of number() relies on; 10^23 is
// not.
constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Bytes that stand for themselves inside a string: printable ASCII other
// than the quote and the backslash.
constexpr std::array<bool, 256> kPlainInString = [] {
  std::array<bool, 256> plain{};
  // 0x7F is plain too, since JSON bans only the control characters below 0x20. Bytes from 0x80
  // stay false, so that string_token() has them checked as UTF-8.
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// Splits the code into 6-bit groups under a leading byte that tells the length: 0x4E2D becomes E4
// B8 AD. The code must not be a surrogate, which unicode_escape() has ruled out.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Reads one JSON text without recursion: the open containers are a stack of
// flags, never deeper than kMaxJsonDepth. Every check of the grammar is made
// here, so a handler sees only well-formed values.
class EventReader {
 public:
  // `open_around`: containers of a larger text that are open around this one.
  EventReader(std::string_view text, JsonEvents& events, int open_around = 0)
      : p_(text.data()),
        end_(text.data() + text.size()),
        events_(events),
        open_around_(open_around) {}

  // One whole text; with `prefix`, one value at the start of the text and
  // the white space after it.
  bool read(bool prefix = false) {
    prefix_ = prefix;
    skip_space();
    Step step = Step::kValue;
    for (;;) {
      switch (step) {
        case Step::kValue:
          step = value();
          break;
        case Step::kAfterValue:
          step = after_value();
          break;
        case Step::kEnd:
          return true;
        case Step::kNotJson:
          return false;
      }
    }
  }

  // `text` must be the one given to the constructor. After read(true) on "12 ,x" this is 3: the
  // number and the space.
  size_t used(std::string_view text) const { return static_cast<size_t>(p_ - text.data()); }

 private:
  enum class Step { kValue, kAfterValue, kEnd, kNotJson };

  // A value starts here: a scalar, an empty container, or the opening of a
  // container whose first value comes next.
  Step value() {
    char c = peek();
    if (c != '{' && c != '[') return scalar() ? Step::kAfterValue : Step::kNotJson;
    bool object = c == '{';
    ++p_;
    // Containers open around this text count against the limit as well. The check comes before the
    // event, and it keeps depth_ within in_object_ as long as open_around_ is not negative.
    if (depth_ + open_around_ == kMaxJsonDepth) return Step::kNotJson;
    if (!(object ? events_.start_object() : events_.start_array())) return Step::kNotJson;
    skip_space();
    if (peek() == (object ? '}' : ']')) {
      ++p_;
      bool closed = object ? events_.end_object() : events_.end_array();
      return closed ? Step::kAfterValue : Step::kNotJson;
    }
    // An empty container was closed above and never enters the stack. For an object the first key
    // is read here, so the next step starts at its value.
    in_object_[depth_++] = object;
    return !object || member_key() ? Step::kValue : Step::kNotJson;
  }

  // After a value: closes containers until a comma, where another value
  // follows, or the end of the text.
  Step after_value() {
    for (;;) {
      skip_space();
      // Compared with end_ and not through peek(), which answers the same for a zero byte in the
      // text as for the end.
      if (depth_ == 0) return prefix_ || p_ == end_ ? Step::kEnd : Step::kNotJson;
      bool object = in_object_[depth_ - 1];
      char next = peek();
      if (next == ',') {
        ++p_;
        skip_space();
        // Something must follow a comma: in "[1,]" the next step meets "]" and fails as a number.
        return !object || member_key() ? Step::kValue : Step::kNotJson;
      }
      if (next != (object ? '}' : ']')) return Step::kNotJson;
      ++p_;
      // One call can close several levels: after the 1 of "[[1]]" both brackets are taken in this
      // loop.
      --depth_;
      if (!(object ? events_.end_object() : events_.end_array())) return Step::kNotJson;
    }
  }

  char peek() const { return p_ != end_ ? *p_ : '\0'; }

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Moves only on a full match. What follows is left to after_value(), which refuses the x of
  // "nullx".
  bool word(std::string_view expected) {
    if (static_cast<size_t>(end_ - p_) < expected.size() ||
        std::string_view(p_, expected.size()) != expected) {
      return false;
    }
    p_ += expected.size();
    return true;
  }

  // A key, its colon and the space before its value.
  bool member_key() {
    std::string_view name;
    // The handler gets the name before anything else is read, because the view may lie in buffer_,
    // which the next string can overwrite.
    if (!string_token(name) || !events_.key(name)) return false;
    skip_space();
    if (peek() != ':') return false;
    ++p_;
    skip_space();
    return true;
  }

  bool scalar() {
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    switch (peek()) {
      case '"': {
        std::string_view text;
        return string_token(text) && events_.string(text);
      }
      case 't':
        return word("true") && events_.boolean(true);
      case 'f':
        return word("false") && events_.boolean(false);
      case 'n':
        return word("null") && events_.null();
      // NaN and the infinities lie outside standard JSON; they are taken in the spelling
      // format_double() writes.
      case 'N':
        return word("NaN") && events_.real(std::numeric_limits<double>::quiet_NaN());
      case 'I':
        return word("Infinity") && events_.real(kInfinity);
      case '-':
        if (end_ - p_ > 1 && p_[1] == 'I') return word("-Infinity") && events_.real(-kInfinity);
        return number();
      default:
        return number();
    }
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number() {
    // Collects the digits as one integer while checking the grammar, then picks the result:
    // without point or exponent an int64, a uint64 if too large for that, otherwise a double. "-0"
    // comes out as integer 0, "-0.0" as a double that keeps its sign.
    const char* start = p_;
    bool negative = peek() == '-';
    if (negative) ++p_;
    std::uint64_t mantissa = 0;  // every digit, exact while there are at most 19
    size_t whole_digits = 1;
    if (peek() == '0') {
      // A leading zero stands alone: "01" leaves the 1 behind, which after_value() refuses.
      ++p_;
    } else if ((whole_digits = take_digits(mantissa)) == 0) {
      return false;
    }
    bool integral = true;
    size_t fraction_digits = 0;
    if (peek() == '.') {
      ++p_;
      if ((fraction_digits = take_digits(mantissa)) == 0) return false;
      integral = false;
    }
    long exponent = 0;
    if (peek() == 'e' || peek() == 'E') {
      ++p_;
      if (!take_exponent(exponent)) return false;
      integral = false;
    }
    if (integral) {
      constexpr std::uint64_t kInt64MinMagnitude = std::uint64_t{1} << 63;
      // Nineteen digits fit 64 bits, but longer numerals may have wrapped in the mantissa, hence
      // the test of the count first. Negative numbers reach one further, to a magnitude of 2^63.
      if (whole_digits <= 19 && mantissa < kInt64MinMagnitude + (negative ? 1 : 0)) {
        // Two's complement: 0 - 2^63 is INT64_MIN.
        return events_.integer(static_cast<std::int64_t>(negative ? 0 - mantissa : mantissa));
      }
      std::uint64_t value = 0;
      // Read anew from the text, as from_chars() detects overflow: 18446744073709551615 passes,
      // one more becomes a double.
      if (!negative && std::from_chars(start, p_, value).ec == std::errc()) {
        return events_.unsigned_integer(value);
      }
    } else if (whole_digits + fraction_digits <= 19) {
      // Exact operands and one rounding: the nearest double, as from_chars
      // would find it, but sooner.
      long power = exponent - static_cast<long>(fraction_digits);
      // A mantissa up to 2^53 and a power up to 10^22 are exact, so a single operation rounds
      // once. "12.5" is 125 / 10 and "1.5e3" is 15 * 100. Negative powers divide, since 0.1 itself
      // is not exact.
      if (mantissa <= (std::uint64_t{1} << 53) && power >= -22 && power <= 22) {
        double value = static_cast<double>(mantissa);
        value = power < 0 ? value / kPowersOfTen[-power] : value * kPowersOfTen[power];
        return events_.real(negative ? -value : value);
      }
    }
    // Beyond 64 bits, or a double that needs the full conversion.
    return events_.real(decimal_numeral_value(std::string_view(start, p_ - start)));
  }

  // Returns how many digits were taken, leading zeros included; 0 means that none stood here. The
  // mantissa wraps past 64 bits, so the caller must look at the count before using it.
  size_t take_digits(std::uint64_t& mantissa) {
    const char* first = p_;
    while (is_digit(peek())) mantissa = mantissa * 10 + static_cast<unsigned>(*p_++ - '0');
    return static_cast<size_t>(p_ - first);
  }

  // After the "e": an optional sign and digits; the value is held far beyond
  // the range of any double.
  bool take_exponent(long& exponent) {
    // The cap of 2^20 keeps the next exponent * 10 within a 32-bit long. A capped value is far
    // outside the fast path of number(), and the full conversion reads the text again.
    bool negative = peek() == '-';
    if (negative || peek() == '+') ++p_;
    if (!is_digit(peek())) return false;
    while (is_digit(peek())) exponent = std::min(exponent * 10 + (*p_++ - '0'), 1L << 20);
    if (negative) exponent = -exponent;
    return true;
  }

  // The string that starts here at its quote. Without escapes it is a view of
  // the text itself; with them, of the reader's buffer.
  bool string_token(std::string_view& out) {
    if (peek() != '"') return false;
    // Plain bytes are skipped by table, other characters are checked one at a time, and only a
    // backslash forces a copy.
    const char* run = ++p_;
    for (;;) {
      while (p_ != end_ && kPlainInString[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ == end_) return false;
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(run, static_cast<size_t>(p_++ - run));
        return true;
      }
      if (c == '\\') break;
      if (!character()) return false;
    }
    // Replaces what an earlier string left in the buffer with the part already passed, so that the
    // second loop can append decoded characters.
    buffer_.assign(run, p_);
    for (;;) {
      if (p_ == end_) return false;
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        out = buffer_;
        return true;
      }
      if (c == '\\') {
        if (!escape()) return false;
        continue;
      }
      const char* first = p_;
      if (!character()) return false;
      buffer_.append(first, p_);
    }
  }

  // Steps over one unescaped character of a string: a valid UTF-8 sequence,
  // not a control character.
  bool character() {
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c < 0x80) {
      ++p_;
      return c >= 0x20;
    }
    // A length of 0 is taken as an invalid sequence and ends the reading.
    size_t length = utf8_sequence_length(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0);
    p_ += length;
    return length != 0;
  }

  bool escape() {
    ++p_;  // the backslash
    if (p_ == end_) return false;
    char c = *p_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        buffer_ += c;
        return true;
      case 'b':
        buffer_ += '\b';
        return true;
      case 'f':
        buffer_ += '\f';
        return true;
      case 'n':
        buffer_ += '\n';
        return true;
      case 'r':
        buffer_ += '\r';
        return true;
      case 't':
        buffer_ += '\t';
        return true;
      case 'u':
        return unicode_escape();
      default:
        return false;
    }
  }

  // After "\u": four hex digits; a high surrogate must be followed by the
  // escape of a low one, and a low one never stands alone.
  bool unicode_escape() {
    std::uint32_t code = 0;
    if (!hex4(code) || (code >= 0xDC00 && code <= 0xDFFF)) return false;
    if (code >= 0xD800 && code <= 0xDBFF) {
      std::uint32_t low = 0;
      if (!word("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(buffer_, code);
    return true;
  }

  bool hex4(std::uint32_t& code) {
    // Checked once for all four digits. `code` must be 0 on entry, as each digit is shifted in
    // behind what it holds.
    if (end_ - p_ < 4) return false;
    for (int i = 0; i < 4; ++i) {
      int digit = hex_value(*p_++);
      if (digit < 0) return false;
      code = code * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  const char* p_;
  const char* end_;
  JsonEvents& events_;
  int open_around_;
  bool prefix_ = false;
  // Not initialised: only the entries below depth_ have a meaning.
  bool in_object_[kMaxJsonDepth];  // whether each open container is an object
  int depth_ = 0;
  std::string buffer_;
};

// Gives every repeated key its last value at its first position, and drops
// its later members.
void merge_repeated_keys(Json::object_t& members) {
  // Sorts positions rather than members. The sort is stable, so within a run of equal keys the
  // first and last positions are also first and last in the text. For a:1, b:2, a:3 the order is
  // 0, 2, 1; the 3 moves to position 0 and position 2 is dropped, giving a:3, b:2.
  auto key = [&](size_t i) -> const std::string& { return members.begin()[i].first; };
  std::vector<size_t> order(members.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key(a) < key(b); });
  std::vector<bool> dropped(members.size());
  bool repeated = false;
  for (size_t run = 0; run < order.size();) {
    size_t end = run + 1;
    while (end < order.size() && key(order[end]) == key(order[run])) ++end;
    if (end - run > 1) {
      members.begin()[order[run]].second = std::move(members.begin()[order[end - 1]].second);
      for (size_t k = run + 1; k < end; ++k) dropped[order[k]] = true;
      repeated = true;
    }
    run = end;
  }
  if (!repeated) return;
  Json::object_t kept;
  kept.reserve(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    if (!dropped[i]) kept.emplace_back(std::move(members.begin()[i]));
  }
  members = std::move(kept);
}

bool needs_escape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\';
}

void write_string(std::string& out, std::string_view text) {
  out += '"';
  size_t run = 0;  // start of the pending run of characters written as they are
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, or bytes from 0x80 on would be negative where char is signed and be escaped as
    // control characters.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(c)) continue;
    // Flushes the run before the escaped character: a"b is written as a, then \", then b after the
    // loop. Bytes from 0x80 on pass through unchecked.
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
        out += buffer;
    }
  }
  out.append(text, run, std::string_view::npos);
  out += '"';
}

// The shortest text of a finite double when it is in fixed notation with an
// exponent from -4 to 15 ("12.5", "12.0"), as format_double() writes it, in
// `buffer` (at least 32 bytes); its size, or 0 when it takes the long way.
size_t shortest_fixed(double value, char* buffer) {
  // to_chars() takes the shorter of fixed and scientific notation, so 100000 comes as "1e+05" and
  // is left to format_double(). The limit of 30 keeps two bytes for the ".0".
  char* end = std::to_chars(buffer, buffer + 30, value).ptr;
  std::string_view text(buffer, static_cast<size_t>(end - buffer));
  if (text.find('e') != std::string_view::npos) return 0;
  if (text.find('.') != std::string_view::npos) return text.size();
  size_t digits = text.size() - (text[0] == '-' ? 1 : 0);
  // More than 16 digits before the point mean an exponent above 15, which is written in scientific
  // notation.
  if (digits > 16) return 0;
  end[0] = '.';
  end[1] = '0';
  return text.size() + 2;
}

}  // namespace

bool read_json_events(std::string_view text, JsonEvents& events) {
  return EventReader(text, events).read();
}

std::optional<size_t> read_json_value_events(std::string_view text, JsonEvents& events,
                                             int open_around) {
  // The reader tests the depth for equality, so a start beyond the limit would slip past it, and a
  // negative one would let its stack overrun.
  if (open_around < 0 || open_around >= kMaxJsonDepth) return std::nullopt;
  EventReader reader(text, events, open_around);
  if (!reader.read(true)) return std::nullopt;
  return reader.used(text);
}

// --- JsonBuilder ---------------------------------------------------------------

bool JsonBuilder::null() {
  return put(nullptr);
}
bool JsonBuilder::boolean(bool value) {
  return put(value);
}
bool JsonBuilder::integer(std::int64_t value) {
  return put(value);
}
bool JsonBuilder::unsigned_integer(std::uint64_t value) {
  return put(value);
}
bool JsonBuilder::real(double value) {
  return put(value);
}
bool JsonBuilder::string(std::string_view value) {
  // The view can point into the reader's buffer, which a later string overwrites, so the text is
  // copied.
  return put(std::string(value));
}
bool JsonBuilder::key(std::string_view name) {
  // Held until the value comes; place() uses it before a nested object can set its own.
  key_.assign(name);
  return true;
}
bool JsonBuilder::start_object() {
  Json object = Json::object();
  // Most objects here are bars of eight members; growing from zero would
  // reallocate four times.
  object.get_ref<Json::object_t&>().reserve(8);
  return open(std::move(object));
}
bool JsonBuilder::start_array() {
  return open(Json::array());
}
bool JsonBuilder::end_object() {
  return close();
}
bool JsonBuilder::end_array() {
  return close();
}

Json JsonBuilder::take() {
  // The stack points into root_, so it must not survive the move.
  stack_.clear();
  return std::move(root_);
}

// Places a value in the open container, or makes it the root. Returns a
// pointer to where it now lives. Members of an object beyond its first
// kCheckedMembers are appended as they come and their keys checked once,
// when it closes, so that reading a large object stays n log n.
Json* JsonBuilder::place(Json&& value) {
  if (stack_.empty()) {
    root_ = std::move(value);
    return &root_;
  }
  Open& open = stack_.back();
  if (open.container->is_array()) {
    open.container->push_back(std::move(value));
    return &open.container->back();
  }
  Json::object_t& members = open.container->get_ref<Json::object_t&>();
  // Few members are searched directly, and a repeated key gets its new value in its old position.
  // Beyond the limit a repeat may stay in for now; the flag has close() merge it.
  if (members.size() < kCheckedMembers) {
    for (auto& member : members) {
      if (member.first == key_) {
        member.second = std::move(value);
        return &member.second;
      }
    }
  } else {
    open.unchecked = true;
  }
  members.emplace_back(key_, std::move(value));
  return &members.back().second;
}

bool JsonBuilder::put(Json&& value) {
  place(std::move(value));
  return true;
}

bool JsonBuilder::open(Json&& container) {
  // The container is placed before its address is taken. The address holds while it is open,
  // because values go only into the innermost container, so its parents' storage does not grow.
  Json* placed = place(std::move(container));
  stack_.push_back(Open{placed, false});
  return true;
}

bool JsonBuilder::close() {
  if (stack_.back().unchecked) {
    merge_repeated_keys(stack_.back().container->get_ref<Json::object_t&>());
  }
  stack_.pop_back();
  return true;
}

std::optional<Json> parse_json(std::string_view text) {
  JsonBuilder builder;
  if (!read_json_events(text, builder)) return std::nullopt;
  return builder.take();
}

// --- JsonWriter ----------------------------------------------------------------

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  open_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  open_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  return end('}');
}

JsonWriter& JsonWriter::end_array() {
  return end(']');
}

JsonWriter& JsonWriter::key(std::string_view name) {
  // An object must be open, as separate() looks at the innermost container. The mark set below
  // keeps the value that follows from writing a separator of its own.
  separate();
  write_string(out_, name);
  out_ += style_ == JsonStyle::kCompact ? ":" : ": ";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  before_value();
  write_string(out_, text);
  return *this;
}

JsonWriter& JsonWriter::number(double value) {
  // A browser's JSON.parse refuses the words NaN and Infinity: what the page
  // or a snapshot receives carries no figure there.
  if (!std::isfinite(value) && style_ != JsonStyle::kIndented) return null();
  before_value();
  char buffer[32];
  size_t size = std::isfinite(value) ? shortest_fixed(value, buffer) : 0;
  if (size != 0) {
    out_.append(buffer, size);
  } else {
    out_ += format_double(value);
  }
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t value) {
  before_value();
  char buffer[24];
  out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object:
      begin_object();
      for (const auto& [name, member] : value.items()) key(name).value(member);
      return end_object();
    case Json::value_t::array:
      begin_array();
      for (const Json& member : value) this->value(member);
      return end_array();
    case Json::value_t::string:
      return string(value.get_ref<const std::string&>());
    case Json::value_t::boolean:
      return boolean(value.get<bool>());
    case Json::value_t::number_integer:
      return integer(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      // Written here because values above the int64 range cannot go through integer().
      before_value();
      char buffer[24];
      out_.append(buffer,
                  std::to_chars(buffer, buffer + sizeof buffer, value.get<std::uint64_t>()).ptr);
      return *this;
    }
    case Json::value_t::number_float:
      return number(value.get<double>());
    default:
      return null();
  }
}

void JsonWriter::before_value() {
  // After a key the separator is already written, and a value outside any container needs none.
  if (after_key_) {
    after_key_ = false;
  } else if (!open_.empty()) {
    separate();
  }
}

void JsonWriter::separate() {
  // The comma comes before each member but the first, so none can trail.
  if (open_.back()) out_ += style_ == JsonStyle::kReply ? ", " : ",";
  open_.back() = true;
  if (style_ == JsonStyle::kIndented) newline(open_.size());
}

JsonWriter& JsonWriter::end(char bracket) {
  bool had_members = open_.back();
  // Popped before the line break, so the bracket is indented like the line that opened it; an
  // empty container stays "{}" or "[]".
  open_.pop_back();
  if (had_members && style_ == JsonStyle::kIndented) newline(open_.size());
  out_ += bracket;
  return *this;
}

void JsonWriter::newline(size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

std::string write_json(const Json& value, JsonStyle style) {
  std::string out;
  JsonWriter(style, out).value(value);
  return out;
}

const Json& member(const Json& value, const char* key) {
  // One shared null, so the reference outlives the call. A missing key, a key holding null and a
  // value that is no object look the same to the caller. A found member lives only as long as
  // `value` does.
  static const Json kAbsent;
  if (!value.is_object()) return kAbsent;
  auto found = value.find(key);
  return found == value.end() ? kAbsent : *found;
}

Json whole_or_double(double value) {
  // The bound lies below 2^53, where whole doubles are exact and fit int64: 3.0 becomes 3, while
  // 3.5, 1e16 and NaN stay doubles.
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9.0e15) {
    return static_cast<std::int64_t>(value);
  }
  return value;
}

bool is_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      // NaN differs from 0.0 and so counts as true.
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    default:
      return true;
  }
}

std::string to_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_float()) return format_double(value.get<double>());
  return write_json(value, JsonStyle::kReply);
}

std::string format_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char buffer[64];
  if (size_t size = shortest_fixed(value, buffer)) return std::string(buffer, size);
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string scientific(buffer, result.ptr);  // "-d.ddde+XX"
  size_t e = scientific.find('e');
  int exponent = std::stoi(scientific.substr(e + 1));
  std::string sign = scientific[0] == '-' ? "-" : "";
  std::string digits;
  for (size_t i = sign.size(); i < e; ++i) {
    if (scientific[i] != '.') digits += scientific[i];
  }
  // 1e16 is written as "1e+16" and 1.5e-7 as "1.5e-07": a sign and at least two digits in the
  // exponent.
  if (exponent < -4 || exponent > 15) {
    std::string mantissa = digits.substr(0, 1);
    if (digits.size() > 1) mantissa += "." + digits.substr(1);
    char exp_text[16];
    std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+',
                  exponent < 0 ? -exponent : exponent);
    return sign + mantissa + exp_text;
  }
  std::string fixed;
  if (exponent < 0) {
    fixed = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  } else if (static_cast<size_t>(exponent) + 1 >= digits.size()) {
    // 100000 arrives as "1e+05" and becomes the digit, five zeros and ".0"; in the branch above,
    // "1e-04" becomes "0.0001".
    fixed = digits + std::string(exponent + 1 - digits.size(), '0') + ".0";
  } else {
    fixed = digits.substr(0, exponent + 1) + "." + digits.substr(exponent + 1);
  }
  return sign + fixed;
}

}  // namespace corvanel
