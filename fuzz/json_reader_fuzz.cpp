// The JSON reader on any bytes. Whatever it accepts, the writer's text of it
// reads back to the same value in every style; and on plain JSON it agrees
// with a second, independent reader (nlohmann's), which knows no NaN or
// Infinity, refuses numbers beyond a double, skips a byte-order mark, stops
// at a NUL and has no depth limit.
#include <cmath>
#include <cstddef>
#include <cstdint>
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

void check_round_trip(const Json& value, std::string_view input) {
  for (JsonStyle style : {JsonStyle::kReply, JsonStyle::kCompact, JsonStyle::kIndented}) {
    std::string text = write_json(value, style);
    require(is_valid_utf8(text), "the writer writes UTF-8", text);
    std::optional<Json> back = parse_json(text);
    require(back.has_value(), "the writer's text reads back", text);
    require(same_value(value, *back), "the writer's text reads back to the same value", text);
  }
}

bool mentions_non_finite_word(std::string_view text) {
  return text.find("NaN") != text.npos || text.find("Infinity") != text.npos;
}

// Whether a number in `value` is infinite: the reader reads a number too
// large for a double so, where the second reader refuses it.
bool holds_infinity(const Json& value) {
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json* next = pending.back();
    pending.pop_back();
    if (next->is_number_float() && std::isinf(next->get<double>())) return true;
    if (!next->is_structured()) continue;
    for (const Json& member : *next) pending.push_back(&member);
  }
  return false;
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
    require(!ours || mentions_non_finite_word(input) || holds_infinity(*ours),
            "only NaN, Infinity and numbers beyond a double go beyond plain JSON", input);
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
  if (value) fuzz::check_round_trip(*value, input);
  fuzz::compare_with_second_reader(value, input);
  return 0;
}
