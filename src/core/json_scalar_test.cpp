/*
 * Feeds JSON texts through read_json_events() into a JsonScalar and checks what was kept of them.
 * The table test uses a fresh object per row, while the second test reuses one object across
 * several texts to show that nothing of an earlier value shows through.
 */
#include "core/json_scalar.h"

#include <cmath>

#include <gtest/gtest.h>

namespace corvanel {
namespace {

using Kind = JsonScalar::Kind;

// Each value read alone: what is kept, whether it counts as given (as
// is_truthy() takes the same value as a document) and the number it stands for.
TEST(JsonScalar, KeepsAScalarWholeAndOfAContainerWhetherItIsEmpty) {
  struct Case {
    const char* text;
    Kind kind;
    std::optional<double> number;
    const char* json;  // compact
  };
  // A text counts as a number when parse_decimal() reads it, blanks included, so " 12.5 " gives
  // 12.5. Containers write as null because their content was not kept.
  const Case cases[] = {
      {"null", Kind::kNull, std::nullopt, "null"},
      {"true", Kind::kBool, 1.0, "true"},
      {"false", Kind::kBool, 0.0, "false"},
      {"0", Kind::kInteger, 0.0, "0"},
      {"-42", Kind::kInteger, -42.0, "-42"},
      {"18446744073709551615", Kind::kUnsigned, 18446744073709551615.0, "18446744073709551615"},
      {"0.0", Kind::kReal, 0.0, "0.0"},
      {"-2.5e3", Kind::kReal, -2500.0, "-2500.0"},
      {R"("")", Kind::kText, std::nullopt, R"("")"},
      {R"(" 12.5 ")", Kind::kText, 12.5, R"(" 12.5 ")"},
      {R"("十二")", Kind::kText, std::nullopt, R"("十二")"},
      {"[]", Kind::kEmptyContainer, std::nullopt, "null"},
      {"{}", Kind::kEmptyContainer, std::nullopt, "null"},
      {"[0]", Kind::kContainer, std::nullopt, "null"},
      {"[[]]", Kind::kContainer, std::nullopt, "null"},
      {R"({"a":null})", Kind::kContainer, std::nullopt, "null"},
      {R"({"a":{}})", Kind::kContainer, std::nullopt, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    JsonScalar value;
    ASSERT_TRUE(read_json_events(c.text, value));
    EXPECT_EQ(value.kind(), c.kind);
    // The expectation comes from is_truthy() on the parsed document, so the two rule sets cannot
    // drift apart unnoticed.
    EXPECT_EQ(value.truthy(), is_truthy(*parse_json(c.text)));
    EXPECT_EQ(value.number(), c.number);
    EXPECT_EQ(write_json(value.json(), JsonStyle::kCompact), c.json);
  }
}

TEST(JsonScalar, TheLaterValueTakesThePlaceAndClearForgets) {
  JsonScalar value;
  EXPECT_EQ(value.kind(), Kind::kAbsent);
  EXPECT_FALSE(value.truthy());
  EXPECT_EQ(value.number(), std::nullopt);

  // The text inside the array is part of the container, not the value.
  ASSERT_TRUE(read_json_events(R"(["7"])", value));
  EXPECT_EQ(value.kind(), Kind::kContainer);
  // No clear() is needed in between: the closing bracket brought the depth back to 0, so this text
  // is again the value itself.
  ASSERT_TRUE(read_json_events(R"("8")", value));
  EXPECT_EQ(value.kind(), Kind::kText);
  EXPECT_EQ(value.text(), "8");
  ASSERT_TRUE(read_json_events("{}", value));
  EXPECT_EQ(value.kind(), Kind::kEmptyContainer);

  value.clear();
  EXPECT_EQ(value.kind(), Kind::kAbsent);
  ASSERT_TRUE(read_json_events("NaN", value));
  // NaN differs from 0.0, so it counts as given.
  EXPECT_TRUE(value.truthy());
  EXPECT_TRUE(std::isnan(*value.number()));
}

}  // namespace
}  // namespace corvanel
