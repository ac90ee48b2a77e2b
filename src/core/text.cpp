#include "core/text.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace corvanel {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

// Needs i < text.size(). On a match, *length is the number of bytes to skip; on false it is left
// as it was, so callers must test the result first.
bool is_space_at(std::string_view text, size_t i, size_t* length) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) {
    *length = 1;
    return true;
  }
  if (c < 0x80) return false;
  // Unicode spaces that text trimming also removes: U+0085, U+00A0, U+1680,
  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
  static constexpr std::string_view kSpaces[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (std::string_view space : kSpaces) {
    // Near the end of the text substr returns fewer bytes, so a sequence that is cut short
    // compares unequal instead of being read past the end.
    if (text.substr(i, space.size()) == space) {
      *length = space.size();
      return true;
    }
  }
  return false;
}

// The text without leading and trailing white space, as trim() removes it.
std::string_view trim_view(std::string_view text) {
  size_t start = 0;
  size_t length = 0;
  while (start < text.size() && is_space_at(text, start, &length)) start += length;
  size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last character.
    size_t back = end - 1;
    while (back > start && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80) --back;
    // The space must also reach exactly to the end. In C2 A0 80 the step back lands on C2, which
    // starts a two-byte space, but 0 + 2 is not 3, so the stray 80 stops the trimming.
    if (!is_space_at(text, back, &length) || back + length != end) break;
    end = back;
  }
  return text.substr(start, end - start);
}

// Digits with an optional point (a digit on at least one side of it), then
// an optional exponent.
bool is_unsigned_numeral(std::string_view text) {
  size_t i = 0;
  size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  }
  // Counts digits on both sides of the point, so "5." and ".5" pass while "." and "e5" fail here.
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    // An exponent mark needs at least one digit after it: "1e" and "1e+" are refused.
    if (i == start) return false;
  }
  return i == text.size();
}

// Folds the letters of `text` alone, so `lower` must already be in lower case.
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The decimal exponent of the first significant digit of a well-formed
// numeral ("0.012e3" gives 1), held far beyond the range of a double; 0 when
// every digit is zero.
long long leading_exponent(std::string_view numeral) {
  // The cap keeps exponent * 10 plus a digit well inside long long, however many exponent digits
  // the numeral has.
  constexpr long long kFar = 1LL << 40;
  size_t i = numeral.empty() || numeral[0] != '-' ? 0 : 1;
  size_t whole_start = i;
  while (i < numeral.size() && is_digit(numeral[i])) ++i;
  long long lead = 0;
  bool found = false;
  for (size_t k = whole_start; k < i && !found; ++k) {
    // Counts the digits that follow the first nonzero one: for "250" i is 3 and k is 0, which
    // gives 2.
    if (numeral[k] != '0') lead = static_cast<long long>(i - k) - 1, found = true;
  }
  if (i < numeral.size() && numeral[i] == '.') {
    for (size_t k = ++i; i < numeral.size() && is_digit(numeral[i]); ++i) {
      // k stays at the first digit after the point. In "0.012e3" the 1 is one place further, so
      // lead is -1 - 1 = -2, and the exponent 3 brings the result to 1.
      if (!found && numeral[i] != '0') lead = -static_cast<long long>(i - k) - 1, found = true;
    }
  }
  if (!found) return 0;
  long long exponent = 0;
  bool negative = false;
  if (i < numeral.size() && (numeral[i] == 'e' || numeral[i] == 'E')) {
    ++i;
    if (i < numeral.size() && (numeral[i] == '+' || numeral[i] == '-'))
      negative = numeral[i++] == '-';
    for (; i < numeral.size(); ++i) exponent = std::min(exponent * 10 + (numeral[i] - '0'), kFar);
  }
  return lead + (negative ? -exponent : exponent);
}

bool is_continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::string trim(std::string_view text) {
  return std::string(trim_view(text));
}

std::string strip_trailing_slashes(std::string_view text) {
  // Text made of slashes alone becomes empty.
  size_t end = text.size();
  while (end > 0 && text[end - 1] == '/') --end;
  return std::string(text.substr(0, end));
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  // Bytes of multi-byte UTF-8 characters lie outside A to Z, so they pass unchanged and valid text
  // stays valid.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Length of the valid UTF-8 sequence at `i`, or 0 when it is invalid.
size_t utf8_sequence_length(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t length;
  unsigned min;
  unsigned code;
  // C0 and C1 could only begin overlong forms and F5 upwards would exceed U+10FFFF, so no branch
  // takes them; a continuation byte in first place also ends at 0.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2, min = 0x80, code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3, min = 0x800, code = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4, min = 0x10000, code = c & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E4 B8 AD goes from 4 to 0x138 to 0x4E2D.
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // The lead byte alone can't rule out everything: E0 80 80 has the right shape but decodes to 0,
  // below the 0x800 minimum for three bytes.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

std::string to_upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t length = utf8_sequence_length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

size_t character_count(std::string_view text) {
  size_t count = 0;
  // Counts the bytes that start a character. On invalid text this can differ from code_points: E4
  // B8 counts as 1 here but gives two replacement characters there.
  for (char c : text) count += !is_continuation_byte(c);
  return count;
}

std::string_view first_characters(std::string_view text, size_t count) {
  size_t end = 0;
  for (; end < text.size(); ++end) {
    // `count` drops only at the start of a character, and the loop stops at the start of the first
    // one not wanted. For "a😀b" and 2 that is the b at byte 5. The result is a view, valid as long
    // as the caller's text.
    if (!is_continuation_byte(text[end]) && count-- == 0) break;
  }
  return text.substr(0, end);
}

std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    size_t length = utf8_sequence_length(text, i);
    if (length == 0) {
      out += U'\uFFFD';
      // Moves on by one byte, so a valid character right after a bad byte is still found.
      ++i;
      continue;
    }
    auto lead = static_cast<unsigned char>(text[i]);
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k)
      c = c << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out += c;
    i += length;
  }
  return out;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t length = utf8_sequence_length(bytes, i);
    if (length == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(bytes.substr(i, length));
      i += length;
    }
  }
  return out;
}

size_t space_length_at(std::string_view text, size_t i) {
  // Unlike is_space_at, accepts an index at or past the end.
  size_t length = 0;
  return i < text.size() && is_space_at(text, i, &length) ? length : 0;
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Goes through the input once, so the "&" of a reference just written is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: with a signed char, bytes from 0x80 would shift to a negative index
  // into kDigits.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_encode(std::string_view text, bool keep_colon, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved || (keep_colon && c == ':')) {
      out += c;
    } else if (space_as_plus && c == ' ') {
      out += '+';
    } else {
      auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned bits = 0;
  int count = 0;
  for (char c : text.substr(0, text.size() - padding)) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    bits = bits << 6 | static_cast<unsigned>(v);
    if (++count == 4) {
      out += static_cast<char>(bits >> 16 & 0xFF);
      out += static_cast<char>(bits >> 8 & 0xFF);
      out += static_cast<char>(bits & 0xFF);
      bits = 0;
      count = 0;
    }
  }
  // The bits that padding leaves over must be zero, so that one text stands
  // for one byte string.
  if (count == 3) {
    if (bits & 0x3) return std::nullopt;
    out += static_cast<char>(bits >> 10 & 0xFF);
    out += static_cast<char>(bits >> 2 & 0xFF);
  } else if (count == 2) {
    if (bits & 0xF) return std::nullopt;
    out += static_cast<char>(bits >> 4 & 0xFF);
  }
  return out;
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A "%" without two hexadecimal digits after it falls through and is copied as it stands, as
    // in "%zz" or a final "%4".
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      bytes += ' ';
    } else {
      bytes += c;
    }
  }
  // Validation waits until all bytes are decoded, because one character can span several escapes,
  // such as %E4%B8%AD.
  return to_valid_utf8(bytes);
}

QueryPairs parse_query(std::string_view query) {
  QueryPairs pairs;
  size_t start = 0;
  // A start equal to the size gives one last empty pair, which is dropped; end + 1 then passes the
  // size and ends the loop.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    size_t equals = pair.find('=');
    // Splitting comes before decoding, so %26 and %3D stay part of a name or value. The first "="
    // divides the pair: "a=b=c" has the value "b=c".
    if (equals != std::string_view::npos && equals + 1 < pair.size()) {
      pairs.emplace_back(percent_decode(pair.substr(0, equals), true),
                         percent_decode(pair.substr(equals + 1), true));
    }
    start = end + 1;
  }
  return pairs;
}

std::optional<long long> parse_integer(std::string_view text) {
  std::string trimmed = trim(text);
  std::string_view digits = trimmed;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
  }
  long long value = 0;
  auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (result.ec != std::errc()) {
    // Beyond the range of long long: the nearest representable value.
    return negative ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
  }
  return negative ? -value : value;
}

std::optional<double> parse_decimal(std::string_view text) {
  std::string_view body = trim_view(text);
  bool negative = !body.empty() && body[0] == '-';
  // Removes one sign at most; in "+-1" the minus remains and the numeral check refuses it.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  double infinity = std::numeric_limits<double>::infinity();
  if (equals_ignoring_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return negative ? -infinity : infinity;
  }
  if (!is_unsigned_numeral(body)) return std::nullopt;
  double value = decimal_numeral_value(body);
  // Negating after the conversion keeps the sign of zero, so "-0" gives -0.0.
  return negative ? -value : value;
}

double decimal_numeral_value(std::string_view numeral) {
  double value = 0.0;
  // On a range error from_chars leaves `value` alone and doesn't say which end was passed, so the
  // sign of the leading exponent decides: ".5e400" has 399 and becomes infinity, "1e-400" has -400
  // and becomes zero.
  if (std::from_chars(numeral.data(), numeral.data() + numeral.size(), value).ec == std::errc()) {
    return value;
  }
  // Out of range: beyond the largest double, or nearer to zero than to the
  // smallest one.
  double magnitude = leading_exponent(numeral) >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return numeral[0] == '-' ? -magnitude : magnitude;
}

}  // namespace corvanel
