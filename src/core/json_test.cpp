#include "core/json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace corvanel {
namespace {

TEST(JsonWriter, NumbersStringsAndStyles) {
  struct Case {
    Json value;
    JsonStyle style;
    const char* expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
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
      {std::nan(""), JsonStyle::kReply, "NaN"},
      {inf, JsonStyle::kReply, "Infinity"},
      {-inf, JsonStyle::kReply, "-Infinity"},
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
  for (double value :
       {0.1 + 0.2, 1.0 / 3.0, 2.5e-5, 9007199254740993.0, 5e-324, 1.7976931348623157e308}) {
    auto parsed = parse_json(format_double(value));
    ASSERT_TRUE(parsed) << format_double(value);
    EXPECT_EQ(parsed->get<double>(), value);
  }
}

TEST(JsonReader, RefusesWhatIsNotJson) {
  for (const char* text : {"", "\xEF\xBB\xBF{}", "{\"a\": \"\xFF\"}", "{", "{} x", "[1,]", "nan"}) {
    EXPECT_FALSE(parse_json(text)) << text;
  }
}

TEST(JsonReader, KeepsIntegersAndAcceptsNonFiniteLiterals) {
  auto json = parse_json(
      R"({"i": 5, "f": 5.0, "n": NaN, "p": Infinity, "m": -Infinity, "big": 18446744073709551615})");
  ASSERT_TRUE(json);
  EXPECT_TRUE((*json)["i"].is_number_integer());
  EXPECT_TRUE((*json)["f"].is_number_float());
  EXPECT_TRUE(std::isnan((*json)["n"].get<double>()));
  EXPECT_EQ((*json)["p"].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ((*json)["m"].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ((*json)["big"].get<std::uint64_t>(), 18446744073709551615ull);
}

TEST(JsonReader, RepeatedKeyKeepsFirstPositionAndLastValue) {
  auto json = parse_json(R"({"a": 1, "b": {"x": 1}, "a": [2], " c": 3})");
  ASSERT_TRUE(json);
  EXPECT_EQ(write_json(*json, JsonStyle::kCompact), R"({"a":[2],"b":{"x":1}," c":3})");
}

TEST(JsonValues, MemberAndWholeNumbers) {
  Json object = {{"a", 1}, {"b", nullptr}};
  EXPECT_EQ(member(object, "a"), Json(1));
  EXPECT_TRUE(member(object, "b").is_null());
  EXPECT_TRUE(member(object, "missing").is_null());
  EXPECT_TRUE(member(Json::array({1}), "a").is_null());
  EXPECT_TRUE(member(Json("a"), "a").is_null());

  struct Case {
    double value;
    std::string written;
  };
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
  for (const Case& c : cases) EXPECT_EQ(write_json(whole_or_double(c.value)), c.written);
  EXPECT_TRUE(whole_or_double(12.0).is_number_integer());
}

}  // namespace
}  // namespace corvanel
