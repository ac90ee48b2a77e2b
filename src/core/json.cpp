#include "core/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "core/text.h"

namespace corvanel {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A string character that stands for itself: printable ASCII but the quote
// and the backslash.
bool is_plain_ascii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
    bool in_object[kMaxJsonDepth];
    int depth = 0;
    skip_space();
    for (;;) {
      // A value starts here.
      char c = peek();
      if (c == '{' || c == '[') {
        bool object = c == '{';
        ++p_;
        if (depth + open_around_ == kMaxJsonDepth) return false;
        if (!(object ? events_.start_object() : events_.start_array())) return false;
        skip_space();
        if (peek() != (object ? '}' : ']')) {
          in_object[depth++] = object;
          if (object && !member_key()) return false;
          continue;
        }
        ++p_;
        if (!(object ? events_.end_object() : events_.end_array())) return false;
      } else if (!scalar()) {
        return false;
      }
      // After a value: close containers until a comma, or the end.
      for (;;) {
        skip_space();
        if (depth == 0) return prefix || p_ == end_;
        bool object = in_object[depth - 1];
        char next = peek();
        if (next == ',') {
          ++p_;
          skip_space();
          if (object && !member_key()) return false;
          break;
        }
        if (next != (object ? '}' : ']')) return false;
        ++p_;
        --depth;
        if (!(object ? events_.end_object() : events_.end_array())) return false;
      }
    }
  }

  size_t used(std::string_view text) const { return static_cast<size_t>(p_ - text.data()); }

 private:
  char peek() const { return p_ != end_ ? *p_ : '\0'; }

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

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
    const char* start = p_;
    bool negative = peek() == '-';
    if (negative) ++p_;
    const char* whole = p_;
    std::uint64_t magnitude = 0;  // exact while there are at most 19 digits
    if (peek() == '0') {
      ++p_;
    } else {
      if (!is_digit(peek())) return false;
      while (is_digit(peek())) magnitude = magnitude * 10 + static_cast<unsigned>(*p_++ - '0');
    }
    size_t whole_digits = static_cast<size_t>(p_ - whole);
    bool integral = true;
    if (peek() == '.') {
      ++p_;
      if (!digits()) return false;
      integral = false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++p_;
      if (peek() == '+' || peek() == '-') ++p_;
      if (!digits()) return false;
      integral = false;
    }
    if (integral && whole_digits <= 19) {
      constexpr std::uint64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
      if (!negative) {
        return magnitude <= kInt64Max ? events_.integer(static_cast<std::int64_t>(magnitude))
                                      : events_.unsigned_integer(magnitude);
      }
      if (magnitude <= kInt64Max) return events_.integer(-static_cast<std::int64_t>(magnitude));
      if (magnitude == kInt64Max + 1)
        return events_.integer(std::numeric_limits<std::int64_t>::min());
    } else if (integral && !negative && whole_digits == 20) {
      std::uint64_t value = 0;
      if (std::from_chars(whole, p_, value).ec == std::errc())
        return events_.unsigned_integer(value);
    }
    // Beyond 64 bits, or a fraction or an exponent.
    return events_.real(decimal_numeral_value(std::string_view(start, p_ - start)));
  }

  bool digits() {
    if (!is_digit(peek())) return false;
    while (is_digit(peek())) ++p_;
    return true;
  }

  // The string that starts here at its quote. Without escapes it is a view of
  // the text itself; with them, of the reader's buffer.
  bool string_token(std::string_view& out) {
    if (peek() != '"') return false;
    const char* run = ++p_;
    for (;;) {
      while (p_ != end_ && is_plain_ascii(static_cast<unsigned char>(*p_))) ++p_;
      if (p_ == end_) return false;
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(run, static_cast<size_t>(p_++ - run));
        return true;
      }
      if (c == '\\') break;
      if (!character()) return false;
    }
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
    if (end_ - p_ < 4) return false;
    for (int i = 0; i < 4; ++i) {
      int digit = hex_digit(*p_++);
      if (digit < 0) return false;
      code = code * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  const char* p_;
  const char* end_;
  JsonEvents& events_;
  int open_around_;
  std::string buffer_;
};

bool needs_escape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\';
}

void write_string(std::string& out, std::string_view text) {
  out += '"';
  size_t run = 0;  // start of the pending run of characters written as they are
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(c)) continue;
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
  char* end = std::to_chars(buffer, buffer + 30, value).ptr;
  std::string_view text(buffer, static_cast<size_t>(end - buffer));
  if (text.find('e') != std::string_view::npos) return 0;
  if (text.find('.') != std::string_view::npos) return text.size();
  size_t digits = text.size() - (text[0] == '-' ? 1 : 0);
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
  return put(std::string(value));
}
bool JsonBuilder::key(std::string_view name) {
  key_.assign(name);
  return true;
}
bool JsonBuilder::start_object() {
  Json object = Json::object();
  // Most objects here are bars of eight members; growing from zero would
  // reallocate four times.
  object.get_ref<Json::object_t&>().reserve(8);
  stack_.push_back(place(std::move(object)));
  return true;
}
bool JsonBuilder::start_array() {
  stack_.push_back(place(Json::array()));
  return true;
}
bool JsonBuilder::end_object() {
  stack_.pop_back();
  return true;
}
bool JsonBuilder::end_array() {
  stack_.pop_back();
  return true;
}

Json JsonBuilder::take() {
  stack_.clear();
  return std::move(root_);
}

Json* JsonBuilder::place(Json&& value) {
  if (stack_.empty()) {
    root_ = std::move(value);
    return &root_;
  }
  Json& parent = *stack_.back();
  if (parent.is_array()) {
    parent.push_back(std::move(value));
    return &parent.back();
  }
  Json& slot = parent[key_];  // a repeated key keeps its first position
  slot = std::move(value);
  return &slot;
}

bool JsonBuilder::put(Json&& value) {
  place(std::move(value));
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
  if (after_key_) {
    after_key_ = false;
  } else if (!open_.empty()) {
    separate();
  }
}

void JsonWriter::separate() {
  if (open_.back()) out_ += style_ == JsonStyle::kReply ? ", " : ",";
  open_.back() = true;
  if (style_ == JsonStyle::kIndented) newline(open_.size());
}

JsonWriter& JsonWriter::end(char bracket) {
  bool had_members = open_.back();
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
    fixed = digits + std::string(exponent + 1 - digits.size(), '0') + ".0";
  } else {
    fixed = digits.substr(0, exponent + 1) + "." + digits.substr(exponent + 1);
  }
  return sign + fixed;
}

}  // namespace corvanel
