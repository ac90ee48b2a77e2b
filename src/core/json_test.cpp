/*
 * Checks the JSON reader, the event interface and the writer against fixed tables and against each
 * other. The tables pin exact output texts, readings and refusals, with kind_and_value() turning a
 * reading into a text that can be compared. NearJson produces random texts close to JSON, which
 * are parsed, written in the three styles and parsed again; same_value() and finite_only() settle
 * what has to come back. EventLog records the events themselves, and other tests drive JsonWriter,
 * JsonBuilder and read_json_value_events() directly.
 */
#include "core/json.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "core/text.h"

namespace corvanel {
namespace {

TEST(JsonWriter, NumbersStringsAndStyles) {
  struct Case {
    Json value;
    JsonStyle style;
    const char* expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The rows fix where the notation changes: 0.0001 and 1e15 are written out in full, 0.00001 and
  // 1e16 with an exponent of at least two digits. 12345678901234567 lies above 2^53, where doubles
  // are two apart, so it is written as the neighbour ending in 68. Whole doubles keep ".0", which
  // makes them read back as doubles and not as integers.
  const Case cases[] = {
      {12.0, JsonStyle::kReply, "12.0"},
      {0.1, JsonStyle::kReply, "0.1"},
      {-0.0, JsonStyle::kReply, "-0.0"},
      {0.0001, JsonStyle::kReply, "0.0001"},
      {0.00001, JsonStyle::kReply, "1e-05"},
      {1e16, JsonStyle::kReply, "1e+16"},
      {1e15, JsonStyle::kReply, "1000000000000000.0"},
      {123456789.125, JsonStyle::kReply, "123456789.125"},
      {-1234.5, JsonStyle::kReply, "-1234.5"},
      {100.0, JsonStyle::kReply, "100.0"},
      {12345678901234567.0, JsonStyle::kReply, "1.2345678901234568e+16"},
      {-9999999999999998.0, JsonStyle::kReply, "-9999999999999998.0"},
      {1.5e-300, JsonStyle::kReply, "1.5e-300"},
      {std::nan(""), JsonStyle::kReply, "null"},
      {inf, JsonStyle::kCompact, "null"},
      {-inf, JsonStyle::kReply, "null"},
      {Json::array({std::nan(""), 1.5, inf}), JsonStyle::kCompact, "[null,1.5,null]"},
      {std::nan(""), JsonStyle::kIndented, "NaN"},
      {inf, JsonStyle::kIndented, "Infinity"},
      {-inf, JsonStyle::kIndented, "-Infinity"},
      {42, JsonStyle::kReply, "42"},
      {-7, JsonStyle::kReply, "-7"},
      {"贵州\"a\\b\n\r\t\b\f\x01", JsonStyle::kReply, "\"贵州\\\"a\\\\b\\n\\r\\t\\b\\f\\u0001\""},
      {Json::parse(R"({"ok":true,"list":[1,2],"e":{}})"), JsonStyle::kReply,
       R"({"ok": true, "list": [1, 2], "e": {}})"},
      {Json::parse(R"({"ok":true,"list":[1,2],"e":{}})"), JsonStyle::kCompact,
       R"({"ok":true,"list":[1,2],"e":{}})"},
      {Json::parse(R"({"ok":true,"list":[1,{"a":null}],"e":[]})"), JsonStyle::kIndented,
       "{\n  \"ok\": true,\n  \"list\": [\n    1,\n    {\n      \"a\": null\n    }\n  ],\n"
       "  \"e\": []\n}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_json(c.value, c.style), c.expected) << c.expected;
  }
}

TEST(JsonWriter, DoublesReadBackExactly) {
  // Hard cases for shortest digits: 0.1 + 0.2 needs 17 of them, 5e-324 is the smallest double
  // above zero and the last value the largest finite one. 9007199254740993 is 2^53 + 1, which the
  // literal itself already rounds to an even neighbour.
  for (double value :
       {0.1 + 0.2, 1.0 / 3.0, 2.5e-5, 9007199254740993.0, 5e-324, 1.7976931348623157e308}) {
    auto parsed = parse_json(format_double(value));
    ASSERT_TRUE(parsed) << format_double(value);
    EXPECT_EQ(parsed->get<double>(), value);
  }
}

TEST(JsonReader, RefusesWhatIsNotJson) {
  // Some rows are less plain than they look. The bytes ED B8 80 would encode the surrogate U+DE00,
  // which UTF-8 forbids; E4 B8 AD is valid UTF-8 but a bare character is no JSON value; 0x01 is a
  // control character that must be escaped inside a string; and 0x0B, the vertical tab, is not
  // JSON white space.
  for (const char* text : {"",
                           " ",
                           "\xEF\xBB\xBF{}",
                           "{\"a\": \"\xFF\"}",
                           "{\"a\": \"\xED\xB8\x80\"}",
                           "\xE4\xB8\xAD",
                           "{",
                           "{} x",
                           "[1,]",
                           "[1 2]",
                           "{\"a\" 1}",
                           "{\"a\":1,}",
                           "{1:2}",
                           "{'a':1}",
                           "nan",
                           "tru",
                           "nulls",
                           "\"a",
                           "\"\x01\"",
                           "\"\\x\"",
                           "\"\\u12\"",
                           "\"\\u12g4\"",
                           "[\"a\"\x0B]"}) {
    EXPECT_FALSE(parse_json(text)) << text;
  }
}

TEST(JsonReader, KeepsIntegersAndAcceptsNonFiniteLiterals) {
  auto json = parse_json(
      R"({"i": 5, "f": 5.0, "n": NaN, "p": Infinity, "m": -Infinity, "big": 18446744073709551615})");
  ASSERT_TRUE(json);
  // The type is checked and not just the value, since 5 and 5.0 would compare equal as numbers.
  EXPECT_TRUE((*json)["i"].is_number_integer());
  EXPECT_TRUE((*json)["f"].is_number_float());
  EXPECT_TRUE(std::isnan((*json)["n"].get<double>()));
  EXPECT_EQ((*json)["p"].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ((*json)["m"].get<double>(), -std::numeric_limits<double>::infinity());
  // The largest 64-bit unsigned value, which a detour through a double would round up to 2^64.
  EXPECT_EQ((*json)["big"].get<std::uint64_t>(), 18446744073709551615ull);
}

// How a reading came out: not JSON, an integer, an unsigned integer or a
// double; doubles compare by their bits, so -0.0 and NaN count.
std::string kind_and_value(std::string_view text) {
  std::optional<Json> json = parse_json(text);
  if (!json) return "not JSON";
  // The library answers is_number_integer() with true for unsigned values as well, so these have
  // to be excluded here to reach their own branch below.
  if (json->is_number_integer() && !json->is_number_unsigned()) {
    return "integer " + std::to_string(json->get<std::int64_t>());
  }
  if (json->is_number_unsigned()) return "unsigned " + std::to_string(json->get<std::uint64_t>());
  if (json->is_number_float()) return "double " + format_double(json->get<double>());
  return "other " + write_json(*json);
}

TEST(JsonReader, NumbersFollowTheGrammarAndReadCorrectlyRounded) {
  struct Case {
    const char* text;
    const char* read;
  };
  // The reading depends on the whole value, not on the exponent alone: 0.0001e309 is 1e305 and
  // therefore finite. Below the smallest double, 4.94e-324, the halfway point is about 2.47e-324,
  // so 3e-324 rounds up to it while 1e-400 becomes zero with its sign kept. 9007199254740993.0 is
  // a tie and goes to the even neighbour ending in 992; a single further digit far behind the
  // point breaks the tie towards 994. An integer has no negative zero, so -0 reads as 0.
  const Case cases[] = {
      // Words: exactly NaN, Infinity and -Infinity, and nothing after them.
      {"NaN", "double NaN"},
      {"Infinity", "double Infinity"},
      {"-Infinity", "double -Infinity"},
      {"Infe308", "not JSON"},
      {"Infinity.5", "not JSON"},
      {"NaNe5", "not JSON"},
      {"Infinitye31", "not JSON"},
      {"-NaN", "not JSON"},
      {"+Infinity", "not JSON"},
      {"inf", "not JSON"},
      {"Inf", "not JSON"},
      {"-Inf", "not JSON"},
      // JSON's grammar.
      {"+1", "not JSON"},
      {"01", "not JSON"},
      {"-01", "not JSON"},
      {"1.", "not JSON"},
      {".5", "not JSON"},
      {".5e400", "not JSON"},
      {"1e", "not JSON"},
      {"1e+", "not JSON"},
      {"1.e3", "not JSON"},
      {"-", "not JSON"},
      {"--1", "not JSON"},
      {"0x10", "not JSON"},
      {"1.5.2", "not JSON"},
      {"1e5e5", "not JSON"},
      // Zero stays zero, whatever its exponent.
      {"0e50", "double 0.0"},
      {"0e-310", "double 0.0"},
      {"-0.0e-999999999999", "double -0.0"},
      {"0.000e+99999", "double 0.0"},
      // Too large is an infinity; too small the nearest double.
      {"1e400", "double Infinity"},
      {"-1e400", "double -Infinity"},
      {"0.0001e309", "double 1e+305"},
      {"1e0000000000000000000000400", "double Infinity"},
      {"1e-400", "double 0.0"},
      {"-1e-400", "double -0.0"},
      {"3e-324", "double 5e-324"},
      {"2.4703282292062328e-324", "double 5e-324"},
      {"1e-320", "double 1e-320"},
      // Correct rounding, also of long numerals.
      {"0.1", "double 0.1"},
      {"1E5", "double 100000.0"},
      {"2.5e-5", "double 2.5e-05"},
      {"0.30000000000000004440892098500626161694526672363281", "double 0.30000000000000004"},
      {"9007199254740993.0", "double 9007199254740992.0"},
      {"9007199254740993.00000000000000000001", "double 9007199254740994.0"},
      // Whole numbers stay integers while they fit 64 bits.
      {"12", "integer 12"},
      {"-0", "integer 0"},
      {"9223372036854775807", "integer 9223372036854775807"},
      {"-9223372036854775808", "integer -9223372036854775808"},
      {"9223372036854775808", "unsigned 9223372036854775808"},
      {"18446744073709551615", "unsigned 18446744073709551615"},
      {"18446744073709551616", "double 1.8446744073709552e+19"},
      {"-9223372036854775809", "double -9.223372036854776e+18"},
      {"100000000000000000000000", "double 1e+23"},
  };
  for (const Case& c : cases) EXPECT_EQ(kind_and_value(c.text), c.read) << c.text;
  // The same rules hold inside containers, where a delimiter follows.
  Json inside = *parse_json("[0e-310,1e400,-0,{\"v\":1e-400}]");
  // The infinity shows as null in the reply style, which would hide a wrong reading; that is why
  // the next check looks at the double itself.
  EXPECT_EQ(write_json(inside), "[0.0, null, 0, {\"v\": 0.0}]");
  EXPECT_EQ(inside[1].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_FALSE(parse_json("[Infinity.5]"));
  EXPECT_FALSE(parse_json("{\"v\":NaNe5}"));
}

TEST(JsonReader, LongNumeralsReadExactly) {
  // One followed by 400 zeros, times ten to the -400.
  std::string numeral = "1" + std::string(400, '0') + "e-400";
  // The 400 zeros and the exponent cancel out. A reader that gave up on the long digits or on the
  // exponent alone would give an infinity or zero.
  EXPECT_EQ(kind_and_value(numeral), "double 1.0");
  // The mirror case: the 1 stands at the 401st decimal place, and e401 moves it back in front of
  // the point.
  EXPECT_EQ(kind_and_value("0." + std::string(400, '0') + "1e401"), "double 1.0");
}

TEST(JsonReader, NestingIsLimited) {
  // Builds `depth` openings, the inner text and as many closings, so the nesting of the result is
  // `depth` plus whatever `inner` opens.
  auto nested = [](int depth, const std::string& open, const std::string& inner,
                   const std::string& close) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += inner;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
  };
  EXPECT_TRUE(parse_json(nested(kMaxJsonDepth, "[", "", "]")));
  EXPECT_TRUE(parse_json(nested(kMaxJsonDepth, "{\"a\":", "1", "}")));
  // The empty object counts as a level: 511 arrays around it make exactly 512, which is allowed,
  // whereas 512 arrays around it make 513 and are refused below.
  EXPECT_TRUE(parse_json(nested(kMaxJsonDepth - 1, "[", "{}", "]")));
  EXPECT_FALSE(parse_json(nested(kMaxJsonDepth + 1, "[", "", "]")));
  EXPECT_FALSE(parse_json(nested(kMaxJsonDepth, "[", "{}", "]")));
  EXPECT_FALSE(parse_json(nested(kMaxJsonDepth + 1, "{\"a\":", "1", "}")));
  // Far deeper input, as a hostile peer sends it, is refused without harm.
  EXPECT_FALSE(parse_json(std::string(100000, '[')));
  EXPECT_FALSE(parse_json(nested(100000, "[", "", "]")));
  // Each repetition opens an object and an array, so this too is 100000 levels deep, with the two
  // kinds alternating.
  EXPECT_FALSE(parse_json(nested(50000, "{\"k\":[", "", "]}")));
}

TEST(JsonReader, EscapesAndSurrogates) {
  struct Case {
    const char* text;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u4E2D")", "\xC3\xA9\xE4\xB8\xAD"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
      {"\"中文\\n\"", "中文\n"},
      {R"("\udc00")", std::nullopt},
      {R"("\ud800")", std::nullopt},
      {R"("\ud800x")", std::nullopt},
      {R"("\ud800\u0041")", std::nullopt},
      {R"("\ud800\ud800")", std::nullopt},
      {R"("\ude00\ud83d")", std::nullopt},
      {R"("\ud83d\")", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<Json> json = parse_json(c.text);
    // A row without a value stands for a text that must be refused.
    if (!c.value) {
      EXPECT_FALSE(json) << c.text;
    } else {
      ASSERT_TRUE(json) << c.text;
      EXPECT_EQ(json->get<std::string>(), *c.value) << c.text;
    }
  }
  // A lone surrogate as a key is refused the same way.
  EXPECT_FALSE(parse_json(R"({"\udc00": 1})"));
}

// Texts near JSON, from random pieces: tricky numbers, escapes of any code
// unit (lone surrogates too), raw bytes of any value, stray separators.
class NearJson {
 public:
  // The seed fixes the series of texts, so a failing run can be repeated with the same standard
  // library.
  explicit NearJson(unsigned seed) : random_(seed) {}

  std::string text() { return value(0); }

 private:
  // A number from 0 to n - 1, so n must be at least 1; below(30) == 0 therefore happens about once
  // in thirty calls.
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

  std::string value(int depth) {
    // Containers are cases 5 to 7, which can be drawn only while depth is below 5. From there on
    // the five scalar cases remain, and this is what ends the recursion.
    switch (below(depth < 5 ? 8 : 5)) {
      case 0:
        return number();
      case 1:
      case 2:
        return string();
      case 3: {
        static const char* const kWords[] = {"true",      "false", "null", "NaN", "Infinity",
                                             "-Infinity", "nul",   "Inf",  "-NaN"};
        return kWords[below(9)];
      }
      case 4:
        // Once in eight a single raw byte stands where a value belongs, which is mostly not JSON.
        return below(8) == 0 ? std::string(1, static_cast<char>(below(256))) : number();
      case 5:
      case 6:
        return container(depth, '[', ']', false);
      default:
        return container(depth, '{', '}', true);
    }
  }

  std::string container(int depth, char open, char close, bool object) {
    std::string out(1, open);
    int count = below(5);
    for (int i = 0; i < count; ++i) {
      // A missing comma once in thirty keeps the damage rare, so that many of the longer texts
      // still parse.
      if (i > 0) out += below(30) == 0 ? "" : ",";
      out += space();
      // An object key is now and then any value at all, such as a number or an array, which the
      // grammar does not allow in this place.
      if (object) out += (below(30) == 0 ? value(depth + 1) : string()) + space() + ":";
      out += space() + value(depth + 1) + space();
    }
    // A comma before the closing bracket; with no members this gives "[,]" or "{,}".
    if (below(40) == 0) out += ",";
    out += close;
    return out;
  }

  std::string space() {
    static const char* const kSpaces[] = {"", "", "", " ", "\n\t", "\r\n  ", "\x0B"};
    // The bound has to match the number of entries above. The last of them, a vertical tab, makes
    // the text invalid outside a string.
    return kSpaces[below(7)];
  }

  std::string number() {
    static const char* const kNumerals[] = {"0",
                                            "-0",
                                            "0.0",
                                            "-0.0",
                                            "1e400",
                                            "-1e400",
                                            "1e-400",
                                            "0e-310",
                                            "0e50",
                                            "4.9e-324",
                                            "2.2250738585072014e-308",
                                            "1.7976931348623157e308",
                                            "9223372036854775807",
                                            "-9223372036854775808",
                                            "18446744073709551615",
                                            "18446744073709551616",
                                            "0.1",
                                            "123456789.125",
                                            "1E5",
                                            "01",
                                            ".5",
                                            "1.",
                                            "1e",
                                            "-"};
    // Half of the numbers come from the list, whose length the bound repeats; an entry added there
    // is not drawn until the bound grows too.
    if (below(2) == 0) return kNumerals[below(24)];
    std::string out = below(3) == 0 ? "-" : "";
    // Up to 25 digits, so that integers on both sides of the 64-bit limit of 20 digits occur. The
    // first digit may be 0, which is refused when another digit follows it.
    int digits = 1 + below(25);
    for (int i = 0; i < digits; ++i) out += static_cast<char>('0' + below(10));
    if (below(2) == 0) out += "." + std::to_string(below(100000));
    // Exponents run from -399 to +399, beyond the range of a double at both ends, so infinities
    // and zeros turn up as well.
    if (below(3) == 0) out += "e" + std::string(below(2) ? "-" : "+") + std::to_string(below(400));
    return out;
  }

  std::string string() {
    std::string out = "\"";
    int count = below(6);
    for (int i = 0; i < count; ++i) {
      switch (below(6)) {
        case 0: {
          char escape[8];
          // The escape takes six characters and the terminating zero, which fits the eight bytes.
          // The code unit is drawn from the whole range up to 0xffff, surrogates included.
          std::snprintf(escape, sizeof escape, "\\u%04x", below(0x10000));
          // Two times in three a valid surrogate pair is used instead, as a random code unit would
          // hardly ever form one.
          out += below(3) == 0 ? std::string(escape) : "\\ud83d\\ude00";
          if (below(4) == 0) out += escape;  // a high surrogate may meet a low one
          break;
        }
        case 1: {
          static const char* const kEscapes[] = {"\\n", "\\\"", "\\\\", "\\/", "\\b", "\\x"};
          out += kEscapes[below(6)];
          break;
        }
        case 2:
          // The byte may also be a quote or a backslash, which ends the string early or changes
          // the meaning of the character after it.
          out += static_cast<char>(below(256));  // any byte, valid or not
          break;
        case 3:
          out += "中文é";
          break;
        default:
          out += "ab";
      }
    }
    return out + "\"";
  }

  std::mt19937 random_;
};

// The same value: the same types, members in the same order, doubles with the
// same bits (every NaN is the same NaN).
bool same_value(const Json& a, const Json& b) {
  // The library's types keep signed integers, unsigned integers and doubles apart, so 1 and 1.0
  // already differ here, although == would call them equal.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::number_float: {
      double x = a.get<double>(), y = b.get<double>();
      // Comparing bytes tells -0.0 from 0.0, which == does not. NaN needs the separate test
      // because its bits may differ between two NaNs.
      return (std::isnan(x) && std::isnan(y)) || std::memcmp(&x, &y, sizeof x) == 0;
    }
    case Json::value_t::array:
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      // items() walks arrays and objects alike. Both sides advance together, and an ordered
      // document keeps its members in the order of insertion, so a changed order shows up as
      // differing keys.
      auto x = a.items().begin(), y = b.items().begin();
      for (; x != a.items().end(); ++x, ++y) {
        if (a.is_object() && x.key() != y.key()) return false;
        if (!same_value(x.value(), y.value())) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

// `value` with null in place of every NaN and infinity.
Json finite_only(const Json& value) {
  if (value.is_number_float() && !std::isfinite(value.get<double>())) return nullptr;
  if (!value.is_structured()) return value;
  Json copy = value;
  // `member` refers into the copy, so assigning to it replaces the value in place and leaves the
  // name and the position as they were.
  for (auto& [name, member] : copy.items()) member = finite_only(member);
  return copy;
}

TEST(JsonReader, WhatItAcceptsTheWriterWritesBackToTheSameValue) {
  NearJson near(20241115);
  int accepted = 0, refused = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = near.text();
    std::optional<Json> value = parse_json(text);
    // A refusal is a normal outcome for these texts; they are counted, and the loop goes on.
    if (!value) {
      ++refused;
      continue;
    }
    ++accepted;
    // The reply and compact styles write null for NaN and the infinities.
    Json finite = finite_only(*value);
    for (JsonStyle style : {JsonStyle::kReply, JsonStyle::kCompact, JsonStyle::kIndented}) {
      std::string written = write_json(*value, style);
      std::optional<Json> again = parse_json(written);
      // The indented style writes NaN and the infinities as words that the reader takes back, so
      // there the original value must return unchanged.
      const Json& expected = style == JsonStyle::kIndented ? *value : finite;
      ASSERT_TRUE(again && same_value(expected, *again)) << text << "\n" << written;
    }
  }
  // Both sides of the reader were exercised.
  EXPECT_GT(accepted, 2000);
  EXPECT_GT(refused, 2000);
}

// Records events as words, so a test can compare what a handler saw.
class EventLog final : public JsonEvents {
 public:
  // `stop_after` is the number of the event at which the log asks the reader to stop; the default
  // of -1 lets it run to the end.
  explicit EventLog(int stop_after = -1) : left_(stop_after) {}
  bool null() override { return log("null"); }
  bool boolean(bool value) override { return log(value ? "true" : "false"); }
  bool integer(std::int64_t value) override { return log("i" + std::to_string(value)); }
  bool unsigned_integer(std::uint64_t value) override { return log("u" + std::to_string(value)); }
  bool real(double value) override { return log("d" + format_double(value)); }
  bool string(std::string_view value) override { return log("s:" + std::string(value)); }
  bool key(std::string_view name) override { return log("k:" + std::string(name)); }
  bool start_object() override { return log("{"); }
  bool end_object() override { return log("}"); }
  bool start_array() override { return log("["); }
  bool end_array() override { return log("]"); }

  std::string text;

 private:
  bool log(const std::string& word) {
    text += text.empty() ? word : " " + word;
    // The word is added before the answer is given, so the stopping event is still in the log.
    // With stop_after 3, left_ goes 2, 1, 0 and the third event returns false; a negative left_ is
    // never counted down.
    return left_ < 0 || --left_ > 0;
  }
  int left_;
};

TEST(JsonEventReader, ReportsEventsInDocumentOrder) {
  EventLog log;
  EXPECT_TRUE(read_json_events(
      " {\"a\\u0041\": [1, -2, 3.5, \"x\\ty\", true, false, null, 18446744073709551615, "
      "NaN], \"b\": {}, \"c\": [[]]}\n",
      log));
  EXPECT_EQ(log.text,
            "{ k:aA [ i1 i-2 d3.5 s:x\ty true false null u18446744073709551615 dNaN ] k:b { } "
            "k:c [ [ ] ] }");
}

TEST(JsonEventReader, StopsWhereTheTextOrTheHandlerStops) {
  EventLog broken;
  EXPECT_FALSE(read_json_events("[1, {\"a\": tru}]", broken));
  // The key before the broken word has been reported, the word itself not, and no closing events
  // are made up for the containers left open.
  EXPECT_EQ(broken.text, "[ i1 { k:a");
  EventLog stopping(3);
  EXPECT_FALSE(read_json_events("[1, 2, 3, 4]", stopping));
  // The opening bracket is the first of the three events, so two numbers follow it and the
  // remaining text yields nothing.
  EXPECT_EQ(stopping.text, "[ i1 i2");
}

TEST(JsonReader, RepeatedKeyKeepsFirstPositionAndLastValue) {
  // The key " c" with its leading blank shows that names are kept exactly. The second "a" changes
  // even the type of the value, from a number to an array, and still stays in front of "b".
  auto json = parse_json(R"({"a": 1, "b": {"x": 1}, "a": [2], " c": 3})");
  ASSERT_TRUE(json);
  EXPECT_EQ(write_json(*json, JsonStyle::kCompact), R"({"a":[2],"b":{"x":1}," c":3})");
}

TEST(JsonValues, MemberAndWholeNumbers) {
  Json object = {{"a", 1}, {"b", nullptr}};
  EXPECT_EQ(member(object, "a"), Json(1));
  EXPECT_TRUE(member(object, "b").is_null());
  // An absent member and one that holds null look the same to the caller of member(); telling them
  // apart needs another way.
  EXPECT_TRUE(member(object, "missing").is_null());
  EXPECT_TRUE(member(Json::array({1}), "a").is_null());
  EXPECT_TRUE(member(Json("a"), "a").is_null());

  struct Case {
    double value;
    std::string written;
  };
  // The limit of 9e15 lies between two rows: 8.9e15 becomes an integer and is written without
  // ".0", while 9.1e15 stays a double and keeps it. NaN and the infinity also stay doubles, and
  // to_text() gives them as words, not as null.
  const Case cases[] = {
      {12.0, "12"},
      {-3.0, "-3"},
      {0.0, "0"},
      {2.5, "2.5"},
      {9.1e15, "9100000000000000.0"},
      {8.9e15, "8900000000000000"},
      {NAN, "NaN"},
      {INFINITY, "Infinity"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_text(whole_or_double(c.value)), c.written);
  EXPECT_TRUE(whole_or_double(12.0).is_number_integer());
}

// Piece by piece, the writer puts out what it writes for the same document.
TEST(JsonWriter, PieceByPieceAsTheDocument) {
  Json document = parse_json(R"({"a": [], "b": {}, "c": [1, {"d": "é\n", "e": [true, null]}],)"
                             R"( "f": 2.5, "g": -3, "h": 18446744073709551615})")
                      .value();
  for (JsonStyle style : {JsonStyle::kReply, JsonStyle::kCompact, JsonStyle::kIndented}) {
    std::string out;
    // The writer keeps a reference to `out` and appends to it, so the string has to outlive the
    // writer.
    JsonWriter writer(style, out);
    writer.begin_object();
    writer.key("a").begin_array().end_array();
    writer.key("b").begin_object().end_object();
    writer.key("c").begin_array().integer(1).begin_object();
    // A whole document is put in three containers deep; in the indented style its lines must
    // continue at that depth and not start again at the margin.
    writer.key("d").string("é\n").key("e").value(Json::array({true, nullptr}));
    writer.end_object().end_array();
    // The writer has no call of its own for unsigned integers, and this one is above INT64_MAX, so
    // it goes through value() as a document.
    writer.key("f").number(2.5).key("g").integer(-3).key("h").value(document["h"]);
    writer.end_object();
    EXPECT_EQ(out, write_json(document, style));
  }
}

TEST(JsonReader, OneValueAtTheStart) {
  struct Case {
    const char* text;
    std::optional<size_t> used;
  };
  // The count includes white space on both sides of the value but not the separator after it: "
  // [1, 2] ]" uses one blank, six bytes of array and one more blank, which makes 8.
  const Case cases[] = {
      {"{\"a\":1},{\"b\":2}", 7}, {" [1, 2] ]", 8}, {"\"x\"", 3}, {"12 , 3", 3},
      {"{\"a\":}", {}},           {"", {}},
  };
  for (const Case& c : cases) {
    JsonBuilder builder;
    EXPECT_EQ(read_json_value_events(c.text, builder), c.used) << c.text;
  }
  // 510 levels of its own: with 2 containers around it the value reaches the limit of 512 exactly,
  // with 3 it passes it.
  std::string nested = std::string(kMaxJsonDepth - 2, '[') + std::string(kMaxJsonDepth - 2, ']');
  JsonBuilder deep;
  EXPECT_TRUE(read_json_value_events(nested, deep, 2));
  EXPECT_FALSE(read_json_value_events(nested, deep, 3));
  JsonBuilder builder;
  ASSERT_TRUE(read_json_value_events(R"({"k": [1, {"x": null}]} tail)", builder));
  // The outer object has been closed, so nothing is open in the builder, even though the text goes
  // on after the value.
  EXPECT_TRUE(builder.complete());
  EXPECT_EQ(write_json(builder.take()), R"({"k": [1, {"x": null}]})");
}

TEST(JsonReader, RepeatedKeyRulesHoldInLargeObjects) {
  std::string text = "{";
  // A hundred members go well beyond kCheckedMembers in JsonBuilder, which is 32, whereas the
  // small object in the earlier test of repeated keys stays under it.
  for (int i = 0; i < 100; ++i)
    text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  // The repeats cover a key from among the first 32 members and keys from behind them, and k5 and
  // k40 come back twice, so a second replacement is tested as well.
  text +=
      "\"k5\": \"five\", \"k70\": [70], \"k40\": 0, \"new\": 1, \"k40\": {\"z\": 1}, "
      "\"k5\": \"last\"}";
  std::optional<Json> json = parse_json(text);
  ASSERT_TRUE(json);
  std::vector<std::string> keys;
  for (const auto& member : json->items()) keys.push_back(member.key());
  // The hundred first keys and "new"; a repeat that was added as a further member would raise the
  // count.
  ASSERT_EQ(keys.size(), 101u);
  EXPECT_EQ(keys[0], "k0");
  EXPECT_EQ(keys[5], "k5");
  EXPECT_EQ(keys[40], "k40");
  EXPECT_EQ(keys[70], "k70");
  EXPECT_EQ(keys[100], "new");
  EXPECT_EQ((*json)["k5"], "last");
  EXPECT_EQ((*json)["k70"], Json::array({70}));
  EXPECT_EQ((*json)["k40"], Json({{"z", 1}}));
  EXPECT_EQ((*json)["k99"], 99);
}

// Short numerals take a quicker road than long ones; both must give the
// double that the full conversion gives.
TEST(JsonReader, DoublesMatchTheFullConversion) {
  std::mt19937_64 random(7);
  for (int i = 0; i < 100000; ++i) {
    // Shifting by 0 to 63 bits spreads the lengths from one digit to twenty; unshifted numbers
    // would almost all have 19 or 20.
    std::string digits = std::to_string(random() >> (random() % 64));
    // A lone 0 is left out because digits after it would start with a zero, and splitting those
    // could give something like 01.23, which is not JSON.
    if (digits != "0" && random() % 4 == 0) digits += std::to_string(random());  // past 64 bits
    std::string numeral = random() % 4 == 0 ? "-" : "";
    // A single digit must take this branch: the other one would compute a remainder by size() - 1,
    // which is zero.
    if (random() % 3 == 0 || digits.size() == 1) {
      numeral += "0." + std::string(random() % 6, '0') + digits;
    } else {
      // The point falls somewhere from 1 to size() - 1, so there is at least one digit on both
      // sides, as the grammar demands.
      size_t point = 1 + random() % (digits.size() - 1);
      numeral += digits.substr(0, point) + "." + digits.substr(point);
    }
    if (random() % 2 == 0) numeral += "e" + std::to_string(static_cast<int>(random() % 60) - 30);
    std::optional<Json> json = parse_json(numeral);
    // The reference value comes from the program's own full conversion in core/text.h, applied to
    // the same numeral.
    double expected = decimal_numeral_value(numeral);
    // Both branches put a point into the numeral, so the result has to be a double even when its
    // value is whole.
    ASSERT_TRUE(json && json->is_number_float()) << numeral;
    double read = json->get<double>();
    // The bits are compared so that the sign of a zero counts and a difference in the last digit
    // is not forgiven.
    ASSERT_EQ(std::memcmp(&read, &expected, sizeof read), 0) << numeral;
  }
}

}  // namespace
}  // namespace corvanel
