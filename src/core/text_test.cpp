#include "core/text.h"

#include <gtest/gtest.h>

namespace corvanel {
namespace {

TEST(Text, TrimRemovesAsciiAndUnicodeSpaces) {
  EXPECT_EQ(trim("  a b \t\n"), "a b");
  EXPECT_EQ(trim("\xE3\x80\x80"
                 "600519"
                 "\xC2\xA0"),
            "600519");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim("中文"), "中文");
}

TEST(Text, QueryPairsDecodeAndDropEmptyValues) {
  QueryPairs pairs = parse_query("code=&code=600519&q=a+b%20c&flag&x=%E4%B8%AD&bad=%FF&p=%zz");
  QueryPairs expected = {
      {"code", "600519"}, {"q", "a b c"}, {"x", "中"}, {"bad", "\xEF\xBF\xBD"}, {"p", "%zz"}};
  EXPECT_EQ(pairs, expected);
}

TEST(Text, IntegersWithSignAndSpaces) {
  struct Case {
    const char* text;
    std::optional<long long> value;
  };
  const Case cases[] = {{"-5", -5}, {" +12 ", 12}, {"abc", {}}, {"12.5", {}}, {"", {}}, {"-", {}}};
  for (const Case& c : cases) EXPECT_EQ(parse_integer(c.text), c.value) << c.text;
}

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("贵州茅台"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xE4\xB8"));      // cut short
  EXPECT_EQ(to_valid_utf8("a\xFFz"), "a\xEF\xBF\xBDz");
}

}  // namespace
}  // namespace corvanel
