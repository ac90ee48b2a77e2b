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

// Piece by piece, the writer puts out what it writes for the same document.
TEST(JsonWriter, PieceByPieceAsTheDocument) {
  Json document = parse_json(R"({"a": [], "b": {}, "c": [1, {"d": "é\n", "e": [true, null]}],)"
                             R"( "f": 2.5, "g": -3, "h": 18446744073709551615})")
                      .value();
  for (JsonStyle style : {JsonStyle::kReply, JsonStyle::kCompact, JsonStyle::kIndented}) {
    std::string out;
    JsonWriter writer(style, out);
    writer.begin_object();
    writer.key("a").begin_array().end_array();
    writer.key("b").begin_object().end_object();
    writer.key("c").begin_array().integer(1).begin_object();
    writer.key("d").string("é\n").key("e").value(Json::array({true, nullptr}));
    writer.end_object().end_array();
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
  const Case cases[] = {
      {"{\"a\":1},{\"b\":2}", 7}, {" [1, 2] ]", 8}, {"\"x\"", 3}, {"12 , 3", 3},
      {"{\"a\":}", {}},           {"", {}},
  };
  for (const Case& c : cases) {
    JsonBuilder builder;
    EXPECT_EQ(read_json_value_events(c.text, builder), c.used) << c.text;
  }
  std::string nested = std::string(kMaxJsonDepth - 2, '[') + std::string(kMaxJsonDepth - 2, ']');
  JsonBuilder deep;
  EXPECT_TRUE(read_json_value_events(nested, deep, 2));
  EXPECT_FALSE(read_json_value_events(nested, deep, 3));
  JsonBuilder builder;
  ASSERT_TRUE(read_json_value_events(R"({"k": [1, {"x": null}]} tail)", builder));
  EXPECT_TRUE(builder.complete());
  EXPECT_EQ(write_json(builder.take()), R"({"k": [1, {"x": null}]})");
}

}  // namespace
}  // namespace corvanel
