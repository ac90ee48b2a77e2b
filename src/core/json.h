// JSON documents, the one reader and the one writer of the program.
//
// Reading is strict: the text must be valid UTF-8 without a byte-order mark.
// A number written without fraction or exponent stays an integer; NaN,
// Infinity and -Infinity are accepted as doubles. When a key repeats, the
// last value wins at the first key's position.
//
// Writing has three styles. Non-ASCII characters are always written as
// themselves; doubles use the shortest digits that read back exactly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvanel {

using Json = nlohmann::ordered_json;

// Parses `text`; nothing when it is not JSON (empty, BOM, bad UTF-8, syntax).
std::optional<Json> parse_json(std::string_view text);

enum class JsonStyle {
  kReply,     // one line, ", " between members, ": " after keys
  kCompact,   // one line, "," and ":"
  kIndented,  // two spaces per level, one member per line, no final newline
};

std::string write_json(const Json& value, JsonStyle style = JsonStyle::kReply);

// Whether a value counts as given: anything but null, false, a zero number,
// the empty text, an empty array and an empty object.
bool is_truthy(const Json& value);

// The member `key` of an object; null when it is absent or `value` is not an
// object.
const Json& member(const Json& value, const char* key);

// A double as a JSON number: an integer when it is whole and below 9e15 in
// magnitude (written without ".0"), otherwise the double itself.
Json whole_or_double(double value);

// A value as text: a string as itself, a number as the writer writes it,
// anything else as its reply-style JSON.
std::string to_text(const Json& value);

// The shortest text of a double as the writer puts it: 12.0, 0.0001, 1e-05,
// 1e+16, NaN, Infinity, -Infinity.
std::string format_double(double value);

}  // namespace corvanel
