// The JSON reader on any bytes. Whatever it accepts, the writer's text of it
// reads back to the same value in every style. On plain JSON it agrees with a
// second, independent reader (nlohmann's), which knows no NaN or Infinity,
// refuses numbers beyond a double, skips a byte-order mark, stops at a NUL
// and has no depth limit; beyond plain JSON it accepts only the words NaN,
// Infinity and -Infinity as whole values and numbers beyond a double.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "fuzz_support.h"

namespace corvanel::fuzz {
namespace {

// The deepest nesting of brackets outside strings. Past a depth that every
// document of the program stays far below, the reader may refuse what the
// second reader accepts.
constexpr int kComparedDepth = 64;

int nesting_depth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// The value with NaN and the infinities as null. Only for the shallow
// documents that are compared.
Json non_finite_as_null(const Json& value) {
  if (value.is_number_float() && !std::isfinite(value.get<double>())) return nullptr;
  if (!value.is_structured()) return value;
  Json copy = value.is_array() ? Json::array() : Json::object();
  for (auto member = value.begin(); member != value.end(); ++member) {
    if (value.is_array()) {
      copy.push_back(non_finite_as_null(*member));
    } else {
      copy[member.key()] = non_finite_as_null(*member);
    }
  }
  return copy;
}
// The reply and compact styles write null for NaN and the infinities; the
// indented style writes the words.
void check_round_trip(const Json& value) {
  const Json finite = non_finite_as_null(value);
  for (JsonStyle style : {JsonStyle::kReply, JsonStyle::kCompact, JsonStyle::kIndented}) {
    std::string text = write_json(value, style);
    require(is_valid_utf8(text), "the writer writes UTF-8", text);
    std::optional<Json> back = parse_json(text);
    require(back.has_value(), "the writer's text reads back", text);
    require(same_value(style == JsonStyle::kIndented ? value : finite, *back),
            "the writer's text reads back to the same value", text);
  }
}

// Whether the text holds a number that may be too large for a double (the
// reader reads it as an infinity, the second reader refuses it): an exponent
// of three digits or more, or a run of more than 308 digits.
bool may_overflow(std::string_view text) {
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    run = digit ? run + 1 : 0;
    if (run > 308) return true;
    if (text[i] != 'e' && text[i] != 'E') continue;
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    size_t digits = 0;
    while (j + digits < text.size() && text[j + digits] >= '0' && text[j + digits] <= '9') {
      ++digits;
    }
    if (digits >= 3) return true;
  }
  return false;
}

// The text with each of the words -Infinity, Infinity and NaN outside strings
// written as null: plain JSON exactly when the words stood as whole values.
std::string words_as_null(std::string_view text) {
  std::string out;
  bool in_string = false, escaped = false;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (!in_string) {
      std::string_view rest = text.substr(i);
      std::string_view word;
      for (std::string_view candidate : {"-Infinity", "Infinity", "NaN"}) {
        if (rest.starts_with(candidate)) {
          word = candidate;
          break;
        }
      }
      if (!word.empty()) {
        out += "null";
        i += word.size();
        continue;
      }
      in_string = c == '"';
    } else if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      in_string = false;
    }
    out += c;
    ++i;
  }
  return out;
}

void compare_with_second_reader(const std::optional<Json>& ours, std::string_view input) {
  // A raw NUL is never JSON; the second reader takes it for the end of input.
  if (input.find('\0') != input.npos) {
    require(!ours, "a raw NUL is refused", input);
    return;
  }
  if (input.starts_with("\xEF\xBB\xBF") || nesting_depth(input) > kComparedDepth) return;
  Json theirs = Json::parse(input.begin(), input.end(), nullptr, /*allow_exceptions=*/false);
  if (theirs.is_discarded()) {
    if (!ours) return;
    Json plain = Json::parse(words_as_null(input), nullptr, /*allow_exceptions=*/false);
    require(!plain.is_discarded() || may_overflow(input),
            "only NaN, Infinity, -Infinity as values and numbers beyond a double go beyond plain "
            "JSON",
            input);
    if (!plain.is_discarded()) {
      require(same_value(non_finite_as_null(*ours), plain),
              "the rest reads as the second reader reads it", input);
    }
    return;
  }
  require(ours.has_value(), "plain JSON is accepted", input);
  require(same_value(*ours, theirs), "plain JSON reads as the second reader reads it", input);
}

}  // namespace
}  // namespace corvanel::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvanel::fuzz::limit_stack_to_request_thread();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanel;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::optional<Json> value = parse_json(input);
  if (value) fuzz::check_round_trip(*value);
  fuzz::compare_with_second_reader(value, input);
  return 0;
}
