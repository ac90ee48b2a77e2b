/*
 * Checks the text helpers against literal inputs, mostly as tables of cases walked by one loop, so
 * covering a new input usually means adding a row. Some tests also play helpers against each
 * other: encoded text is decoded back, and character counts are compared with the decoded code
 * points. The tests share no state and can run in any order.
 */
#include "core/text.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace corvanel {
namespace {

TEST(Text, TrimRemovesAsciiAndUnicodeSpaces) {
  EXPECT_EQ(trim("  a b \t\n"), "a b");
  // The literal is split after the ideographic space because a hex escape takes in every hex digit
  // that follows, so "\x80600519" would be read as one oversized escape.
  EXPECT_EQ(trim("\xE3\x80\x80"
                 "600519"
                 "\xC2\xA0"),
            "600519");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim("中文"), "中文");
}

TEST(Text, QueryPairsDecodeAndDropEmptyValues) {
  // The empty first "code" is dropped without hiding the later one, and "flag" goes for lack of
  // "=". The byte %FF is not UTF-8 and becomes U+FFFD, while "%zz" is no escape and stays as
  // written.
  QueryPairs pairs = parse_query("code=&code=600519&q=a+b%20c&flag&x=%E4%B8%AD&bad=%FF&p=%zz");
  QueryPairs expected = {
      {"code", "600519"}, {"q", "a b c"}, {"x", "中"}, {"bad", "\xEF\xBF\xBD"}, {"p", "%zz"}};
  EXPECT_EQ(pairs, expected);
}

TEST(Text, PercentEncodingKeepsOnlyTheUnreservedBytes) {
  struct Case {
    const char* text;
    bool keep_colon;
    bool space_as_plus;
    const char* encoded;
  };
  const Case cases[] = {
      {"AZaz09-._~", false, false, "AZaz09-._~"},
      {"a b+c&d=e/f?g#h%", false, false, "a%20b%2Bc%26d%3De%2Ff%3Fg%23h%25"},
      {"a b+c", false, true, "a+b%2Bc"},
      {"SH:600519", true, false, "SH:600519"},
      {"SH:600519", false, false, "SH%3A600519"},
      {"中", false, false, "%E4%B8%AD"},
      {"\x01\x7F", false, false, "%01%7F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    std::string encoded = percent_encode(c.text, c.keep_colon, c.space_as_plus);
    EXPECT_EQ(encoded, c.encoded);
    // The decoder must get the same space flag as the encoder: "a+b%2Bc" gives back "a b+c" only
    // when "+" is read as a space.
    EXPECT_EQ(percent_decode(encoded, c.space_as_plus), c.text);
  }
}

TEST(Text, IntegersWithSignAndSpaces) {
  struct Case {
    const char* text;
    std::optional<long long> value;
  };
  // An empty optional means the text must be refused: "12.5" is refused whole, not cut down to 12.
  const Case cases[] = {{"-5", -5}, {" +12 ", 12}, {"abc", {}}, {"12.5", {}}, {"", {}}, {"-", {}}};
  for (const Case& c : cases) EXPECT_EQ(parse_integer(c.text), c.value) << c.text;
}

TEST(Text, DecimalNumbers) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  // Range is judged on the whole number, not its exponent: "0.0001e309" is 1e305 and fits.
  // "3e-324" rounds up to the smallest double above zero.
  const Case cases[] = {
      {"12", 12.0},
      {" +12.5 ", 12.5},
      {"-1e3", -1000.0},
      {"1E+2", 100.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"007", 7.0},
      {"\xE3\x80\x80"
       "7\xC2\xA0",
       7.0},
      {"0e-310", 0.0},
      {"-0", -0.0},
      {"1e-320", 1e-320},
      {"0.30000000000000004440892098500626161694526672363281", 0.30000000000000004},
      // Too large is an infinity, whatever the place of its first digit.
      {"1e400", inf},
      {".5e400", inf},
      {"-.5e400", -inf},
      {"0.0001e309", 1e305},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"3e-324", 5e-324},
      // Words, in any letter case.
      {"inf", inf},
      {"-Infinity", -inf},
      {" +INF ", inf},
      // Not numbers.
      {"", {}},
      {" ", {}},
      {".", {}},
      {"e5", {}},
      {"1e", {}},
      {"1e+", {}},
      {"1,5", {}},
      {"1_000", {}},
      {"0x1A", {}},
      {"1 2", {}},
      {"--1", {}},
      {"+-1", {}},
      {"infinit", {}},
      {"nan1", {}},
      {"Infe308", {}},
      {"Infinity.5", {}},
      {"\xD9\xA1", {}},  // an Arabic-Indic digit
  };
  for (const Case& c : cases) {
    std::optional<double> value = parse_decimal(c.text);
    // This stops the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(value.has_value(), c.value.has_value()) << c.text;
    if (!value) continue;
    EXPECT_EQ(*value, *c.value) << c.text;
    // -0.0 compares equal to 0.0, so only the sign bit tells "-0" from "0".
    EXPECT_EQ(std::signbit(*value), std::signbit(*c.value)) << c.text;
  }
  // NaN is unequal even to itself and cannot go through the table's equality check.
  for (const char* text : {"nan", "NaN", " -nan "}) EXPECT_TRUE(std::isnan(*parse_decimal(text)));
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
  // Counts are in characters, not bytes: "a😀b" has 3 characters in 6 bytes, and its first two take
  // 5 bytes.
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
  // In the invalid text further down, the cut-short pair E4 B8 yields two replacement characters,
  // one for each byte.
  EXPECT_EQ(code_points("a贵😀"), (std::u32string{U'a', U'\u8D35', U'\U0001F600'}));
  // Each invalid sequence is one replacement character.
  EXPECT_EQ(code_points("\xFF"
                        "1\xE4\xB8"),
            (std::u32string{U'\uFFFD', U'1', U'\uFFFD', U'\uFFFD'}));
}

TEST(Text, HexadecimalDigits) {
  EXPECT_EQ(to_hex(""), "");
  // The explicit length is needed because the literal begins with a zero byte, where a plain C
  // string would end.
  EXPECT_EQ(to_hex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  for (char c : to_hex("\x7f\x80")) EXPECT_GE(hex_value(c), 0);
}

TEST(Text, Base64DecodesOnlyWholePaddedText) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  // In "TQ==" the second digit is 16 (010000), whose low four bits are unused and zero. "TR==" has
  // 17 (010001), which leaves a bit set, so it is refused.
  const Case cases[] = {
      {"", ""},
      {"TQ==", "M"},
      {"TWE=", "Ma"},
      {"TWFu", "Man"},
      {"iVBORw0KGgo=", "\x89PNG\r\n\x1a\n"},
      {"+/+/", "\xfb\xff\xbf"},
      {"AAAA", std::string(3, '\0')},
      {"TWE", std::nullopt},     // not a multiple of four
      {"TQ", std::nullopt},      // unpadded
      {"T===", std::nullopt},    // three of padding
      {"TW=u", std::nullopt},    // padding inside
      {"TR==", std::nullopt},    // stray bits under the padding
      {"TWF-", std::nullopt},    // the URL-safe alphabet is another one
      {"TW Fu", std::nullopt},   // no spaces
      {"TWFu\n", std::nullopt},  // nor line breaks
  };
  for (const Case& c : cases) EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
}

// The accented letters are multi-byte UTF-8 and must come through unchanged in both directions.
TEST(Text, AsciiCaseLeavesOtherBytes) {
  EXPECT_EQ(to_upper_ascii("st*ab-é"), "ST*AB-é");
  EXPECT_EQ(to_lower_ascii("ST*AB-É"), "st*ab-É");
}

}  // namespace
}  // namespace corvanel
