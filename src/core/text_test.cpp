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

TEST(Text, CharactersOfUtf8) {
  struct Case {
    std::string text;
    size_t count;           // characters in `text`
    std::string first_two;  // first_characters(text, 2)
  };
  const Case cases[] = {
      {"", 0, ""},      {"a", 1, "a"}, {"2024-05-31T09:30", 16, "20"}, {"贵州茅台", 4, "贵州"},
      {"a😀b", 3, "a😀"}, {"é", 1, "é"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(character_count(c.text), c.count) << c.text;
    EXPECT_EQ(first_characters(c.text, 2), c.first_two) << c.text;
    EXPECT_EQ(first_characters(c.text, 0), "") << c.text;
    EXPECT_EQ(first_characters(c.text, 100), c.text) << c.text;
    EXPECT_EQ(code_points(c.text).size(), c.count) << c.text;
  }
  EXPECT_EQ(code_points("a贵😀"), (std::u32string{U'a', U'\u8D35', U'\U0001F600'}));
  // Each invalid sequence is one replacement character.
  EXPECT_EQ(code_points("\xFF"
                        "1\xE4\xB8"),
            (std::u32string{U'\uFFFD', U'1', U'\uFFFD', U'\uFFFD'}));
}

TEST(Text, AsciiCaseLeavesOtherBytes) {
  EXPECT_EQ(to_upper_ascii("st*ab-é"), "ST*AB-é");
  EXPECT_EQ(to_lower_ascii("ST*AB-É"), "st*ab-É");
}

}  // namespace
}  // namespace corvanel
