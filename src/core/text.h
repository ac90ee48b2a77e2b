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

// Decodes percent-escapes as UTF-8; invalid sequences become U+FFFD. With
// `plus_as_space`, "+" stands for a space (query strings).
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// Splits a query string at "&" into decoded (name, value) pairs; pairs
// without "=" and pairs with an empty value are dropped.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
QueryPairs parse_query(std::string_view query);

// Base-10 integer with optional sign and surrounding whitespace.
std::optional<long long> parse_integer(std::string_view text);

// The text with &, <, >, " and ' written as HTML character references.
std::string escape_html(std::string_view text);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// The byte length of the whitespace character (ASCII or a Unicode space, as
// trim() removes) that starts at `i`; 0 when there is none.
size_t space_length_at(std::string_view text, size_t i);

}  // namespace corvanel
