// Small text helpers shared by every module.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanel {

// Removes leading and trailing whitespace (ASCII and Unicode spaces).
std::string trim(std::string_view text);

// Removes every "/" at the end.
std::string strip_trailing_slashes(std::string_view text);

std::string to_lower_ascii(std::string_view text);
std::string to_upper_ascii(std::string_view text);

bool is_valid_utf8(std::string_view text);

// The number of characters (code points) of valid UTF-8 text.
size_t character_count(std::string_view text);

// The first `count` characters of valid UTF-8 text; all of it when shorter.
std::string_view first_characters(std::string_view text, size_t count);

// The code points of UTF-8 text; each invalid sequence reads as U+FFFD.
std::u32string code_points(std::string_view text);
// The byte length of the valid UTF-8 sequence that starts at `i` (1 for
// ASCII); 0 when it is invalid: cut short, overlong, a surrogate or beyond
// U+10FFFF.
size_t utf8_sequence_length(std::string_view text, size_t i);

// The value of a hexadecimal digit in either case; -1 for any other byte.
int hex_value(char c);
// Each byte of `bytes` as two lower-case hexadecimal digits.
std::string to_hex(std::string_view bytes);

// The bytes of standard Base64 text (A-Z a-z 0-9 + /, padded with "=" to a
// multiple of four characters); nothing for any other text.
std::optional<std::string> base64_decode(std::string_view text);

// Decodes percent-escapes as UTF-8; invalid sequences become U+FFFD. With
// `plus_as_space`, "+" stands for a space (query strings).
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// Percent-encodes every byte of `text` but letters, digits and "-._~"
// (and ":" with `keep_colon`, for path segments), in upper-case hexadecimal;
// with `space_as_plus`, a space is written "+" (query strings).
std::string percent_encode(std::string_view text, bool keep_colon = false,
                           bool space_as_plus = false);

// Splits a query string at "&" into decoded (name, value) pairs; pairs
// without "=" and pairs with an empty value are dropped.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
QueryPairs parse_query(std::string_view query);

// An ASCII digit, 0 to 9.
inline bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Base-10 integer with optional sign and surrounding whitespace.
std::optional<long long> parse_integer(std::string_view text);

// A decimal number in text: an optional sign, then digits with an optional
// point (a digit on at least one side of it) and an optional exponent, or one
// of the words nan, inf and infinity in any letter case; white space around
// it (as trim() removes) is allowed. Nothing for any other text. A number too
// large for a double reads as an infinity, one too small as the nearest
// double.
std::optional<double> parse_decimal(std::string_view text);

// The double nearest to `numeral`, which must already be well formed: an
// optional "-", digits with an optional point, an optional exponent. Beyond
// the largest double it is an infinity of its sign.
double decimal_numeral_value(std::string_view numeral);

// The text with &, <, >, " and ' written as HTML character references.
std::string escape_html(std::string_view text);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// The byte length of the whitespace character (ASCII or a Unicode space, as
// trim() removes) that starts at `i`; 0 when there is none.
size_t space_length_at(std::string_view text, size_t i);

}  // namespace corvanel
