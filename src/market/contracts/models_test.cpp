/*
 * Checks the contract records by starting from one accepted JSON text per record type, changing
 * single members and comparing either the text written back or the exact ContractError message. A
 * record name and a Json go through build, which folds both outcomes into one string, and
 * build_case puts a patch and a removal in front of it, so that a rule is one row of a table.
 * Further tests call the ISO date-time parser, is_expired and the decimal comparisons directly.
 * Rows patch shared base texts, so changing a value in a base text can change what a row proves.
 */
#include "market/contracts/models.h"

#include <functional>
#include <map>

#include <gtest/gtest.h>

namespace corvanel {
namespace {

Json json(const std::string& text) {
  return parse_json(text).value();
}

// The round-trip test compares these texts byte for byte with the writer's output, so member
// order, the spaces after commas and colons, and the unescaped Chinese name all count. The numbers
// matter to the rows below too. The bar has low 9.80, open 10.00, close 10.2 and high 10.50. The
// metadata expires at 16:01+08:00, which is 08:01 UTC, one minute after cached_at. The quote's
// previous_close of 10.0 lies below its low of 10.1 and is still accepted.
const std::map<std::string, std::string> kValid = {
    {"Security",
     R"({"schema_version": "1.0", "security_id": "XSHG:600519", "code": "600519", )"
     R"("exchange": "XSHG", "security_type": "stock", "name": "贵州茅台", "currency": "CNY", )"
     R"("lot_size": 100, "status": "listed"})"},
    {"DataProvenance",
     R"({"schema_version": "1.0", "source": "vexor", "source_version": null, )"
     R"("as_of": "2024-01-02T15:00:00+08:00", "generated_at": "2024-01-02T07:05:00Z", )"
     R"("quality": "fresh", "warnings": []})"},
    {"MarketCacheMetadata",
     R"({"schema_version": "1.0", "product_id": "kline-desktop", "dataset_version": "2024.01.02", )"
     R"("source": "vexor", "published_at": "2024-01-02T15:00:00+08:00", )"
     R"("cached_at": "2024-01-02T08:00:00+00:00", "expires_at": "2024-01-02T16:01:00+08:00", )"
     R"("quality": "fresh", "content_sha256": )"
     R"("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"})"},
    {"KlineBar",
     R"({"schema_version": "1.0", "security_id": "XSHG:600519", "period": "5m", )"
     R"("trade_date": "2024-01-02", "bar_time": "2024-01-02T09:35:00+08:00", "open": "10.00", )"
     R"("high": "10.50", "low": "9.80", "close": "10.2", "volume": "1200", "amount": "12240.5", )"
     R"("adjustment": "none", "source": "vexor", "quality": "fresh"})"},
    {"Quote", R"({"schema_version": "1.0", "security_id": "XSHE:000001", )"
              R"("quote_time": "2024-01-02T10:00:00+08:00", "last": "10.5", "open": "10.2", )"
              R"("high": "10.8", "low": "10.1", "previous_close": "10.0", "volume": "100", )"
              R"("amount": null, "source": "vexor", "quality": "delayed", "delay_seconds": 15, )"
              R"("market_status": "trading"})"},
};

// Builds the named record; its to_dict, or the ContractError text.
std::string build(const std::string& record, const Json& data) {
  // An unknown record name makes at() throw std::out_of_range, which the handler below does not
  // catch, so a misspelt row shows up as a test failure instead of passing for a contract message.
  static const std::map<std::string, std::function<Json(const Json&)>> builders = {
      {"Security", [](const Json& d) { return Security::from_dict(d).to_dict(); }},
      {"DataProvenance", [](const Json& d) { return DataProvenance::from_dict(d).to_dict(); }},
      {"MarketCacheMetadata",
       [](const Json& d) { return MarketCacheMetadata::from_dict(d).to_dict(); }},
      {"KlineBar", [](const Json& d) { return KlineBar::from_dict(d).to_dict(); }},
      {"Quote", [](const Json& d) { return Quote::from_dict(d).to_dict(); }},
  };
  try {
    return write_json(builders.at(record)(data));
  } catch (const ContractError& error) {
    // Returned through the same string as a success; the leading brace of a written object is what
    // lets build_case tell the two apart.
    return error.what();
  }
}

// The unpatched texts also show that null members (source_version, amount) are written back as
// null instead of being dropped, and that a price such as "10.00" keeps its trailing zeros.
TEST(Contracts, ValidRecordsRoundTripInContractOrder) {
  for (const auto& [record, text] : kValid) {
    EXPECT_EQ(build(record, json(text)), text) << record;
  }
}

// One row of the rule table: what to change in the record's base text and the whole message
// expected, not a part of it.
struct Case {
  std::string record;
  std::string patch;   // members to set (a JSON object)
  std::string remove;  // a member to take away, or ""
  std::string error;   // "" when the record is accepted
};

std::string build_case(const Case& c) {
  Json data = json(kValid.at(c.record));
  // The patch goes in before the removal, so a member named by both ends up absent. Patching
  // replaces members that exist and adds unknown ones, which the "alias, board" row needs.
  data.update(json(c.patch));
  if (!c.remove.empty()) data.erase(c.remove);
  std::string result = build(c.record, data);
  // rfind with position 0 looks at the start of the text only. A written record begins with a
  // brace and becomes "", the mark of acceptance in Case; a message is passed on unchanged.
  return result.rfind("{", 0) == 0 ? "" : result;
}

// Rows with two faults pin the order of the checks, since the first failing rule gives the
// message. With lot_size 0 and currency USD the lot_size message is expected, a missing bar_time
// comes before a bad open, and a bad amount before a bad trade_date. Reordering checks in a
// from_dict breaks these rows even when each rule still holds.
TEST(Contracts, RulesAndTheirMessages) {
  // Several rows sit right at a limit. An expires_at of 16:00:00+08:00 is the same instant as
  // cached_at and is refused, while one microsecond later is accepted. A high of 10.19999 is below
  // the close of 10.2 and is refused, while low "10.000" against open "10.00" and high "10.20"
  // against close "10.2" pass, because bounds may be equal and trailing zeros do not count.
  const std::vector<Case> cases = {
      // Envelope.
      {"Security", R"({"schema_version": "1.1"})", "", "不支持的schema_version: '1.1'"},
      {"Quote", R"({"schema_version": 1.0})", "", "不支持的schema_version: 1.0"},
      {"KlineBar", "{}", "schema_version", "缺少字段: schema_version"},
      {"Security", R"({"board": "main", "alias": "x"})", "", "包含v1未定义字段: alias, board"},
      // Security.
      {"Security", "{}", "security_id", "缺少字段: security_id"},
      {"Security", R"({"security_id": null})", "", "security_id必须是字符串"},
      {"Security", R"({"security_id": "XSHG:60051"})", "", "security_id格式必须类似XSHG:600519"},
      {"Security", R"({"security_id": "XSHA:600519"})", "", "security_id格式必须类似XSHG:600519"},
      {"Security", R"({"code": "600518"})", "", "security_id、code和exchange不一致"},
      {"Security", R"({"exchange": "XSHE"})", "", "security_id、code和exchange不一致"},
      {"Security", R"({"lot_size": true})", "", "lot_size必须是正整数"},
      {"Security", R"({"lot_size": 0})", "", "lot_size必须是正整数"},
      {"Security", R"({"lot_size": 100.0})", "", "lot_size必须是正整数"},
      {"Security", R"({"lot_size": 1})", "", ""},
      {"Security", R"({"lot_size": 0, "currency": "USD"})", "", "lot_size必须是正整数"},
      {"Security", R"({"currency": "USD"})", "", "v1只支持CNY"},
      {"Security", R"({"security_type": "Stock"})", "", "security_type不在允许范围内: 'Stock'"},
      {"Security", R"({"security_type": 3})", "", "security_type不在允许范围内: 3"},
      {"Security", R"({"name": " \t"})", "", "name必须是非空字符串"},
      {"Security", R"({"status": "halted"})", "", "status不在允许范围内: 'halted'"},
      // DataProvenance.
      {"DataProvenance", R"({"warnings": ["a", 1], "source": ""})", "", "warnings必须是字符串数组"},
      {"DataProvenance", "{}", "warnings", "warnings必须是字符串数组"},
      {"DataProvenance", R"({"warnings": ["延迟"]})", "", ""},
      {"DataProvenance", R"({"source_version": 3})", "", "source_version必须是字符串或null"},
      {"DataProvenance", "{}", "source_version", ""},
      {"DataProvenance", R"({"as_of": 5})", "", "as_of必须是带时区时间字符串"},
      {"DataProvenance", R"({"generated_at": "2024-01-02T07:05:00"})", "",
       "generated_at必须包含时区"},
      // MarketCacheMetadata.
      {"MarketCacheMetadata", R"({"product_id": ""})", "", "product_id必须是非空字符串"},
      {"MarketCacheMetadata", R"({"product_id": "Kline"})", "", "product_id格式错误"},
      {"MarketCacheMetadata", R"({"product_id": "-kline"})", "", "product_id格式错误"},
      {"MarketCacheMetadata", R"({"product_id": ")" + std::string(64, 'a') + "\"}", "", ""},
      {"MarketCacheMetadata", R"({"product_id": ")" + std::string(65, 'a') + "\"}", "",
       "product_id格式错误"},
      {"MarketCacheMetadata", R"({"dataset_version": ""})", "", "dataset_version必须是非空字符串"},
      {"MarketCacheMetadata", R"({"source": ")" + std::string(65, 's') + "\"}", "", "source过长"},
      {"MarketCacheMetadata", R"({"expires_at": "2024-01-02T16:00:00+08:00"})", "",
       "expires_at必须晚于cached_at"},
      {"MarketCacheMetadata", R"({"expires_at": "2024-01-02T08:00:00.000001Z"})", "", ""},
      {"MarketCacheMetadata",
       R"({"content_sha256": "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD",)"
       R"( "quality": "stale"})",
       "", "content_sha256必须是64位小写SHA-256"},
      {"MarketCacheMetadata", R"({"quality": "stale"})", "", "quality不在允许范围内: 'stale'"},
      // KlineBar.
      {"KlineBar", "{}", "security_id", "security_id必须是字符串"},
      {"KlineBar", R"({"period": "1h"})", "", "period不在允许范围内: '1h'"},
      {"KlineBar", R"({"open": "x"})", "bar_time", "分钟K线必须包含bar_time"},
      {"KlineBar", R"({"bar_time": null})", "", "分钟K线必须包含bar_time"},
      {"KlineBar", R"({"period": "1d", "bar_time": null})", "", ""},
      {"KlineBar", R"({"period": "1d"})", "bar_time", ""},
      {"KlineBar", R"({"bar_time": "2024-01-02T09:30:00"})", "", "bar_time必须包含时区"},
      {"KlineBar", R"({"bar_time": "2024-01-02T9:30:00+08:00"})", "",
       "bar_time不是有效ISO 8601时间"},
      {"KlineBar", R"({"open": "012.5"})", "", "open必须使用十进制字符串"},
      {"KlineBar", R"({"open": "1."})", "", "open必须使用十进制字符串"},
      {"KlineBar", R"({"open": ".5"})", "", "open必须使用十进制字符串"},
      {"KlineBar", R"({"open": "-1"})", "", "open必须使用十进制字符串"},
      {"KlineBar", R"({"open": "1e3"})", "", "open必须使用十进制字符串"},
      {"KlineBar", R"({"open": 12.5})", "", "open必须使用十进制字符串"},
      {"KlineBar", R"({"close": "0"})", "", "close数值范围错误"},
      {"KlineBar", R"({"low": "0.00"})", "", "low数值范围错误"},
      {"KlineBar", R"({"low": "10.01"})", "", "OHLC关系错误"},
      {"KlineBar", R"({"high": "10.19999"})", "", "OHLC关系错误"},
      {"KlineBar", R"({"open": "10.30", "low": "10.25"})", "", "OHLC关系错误"},
      {"KlineBar", R"({"open": "10.6"})", "", "OHLC关系错误"},
      {"KlineBar", R"({"low": "10.000", "high": "10.20"})", "", ""},
      {"KlineBar", R"({"amount": "x", "trade_date": 1})", "", "amount必须使用十进制字符串"},
      {"KlineBar", R"({"amount": null, "volume": "0"})", "", ""},
      {"KlineBar", R"({"trade_date": 20240102})", "", "trade_date必须是日期字符串"},
      {"KlineBar", R"({"trade_date": "2024-02-30"})", "", "trade_date必须为YYYY-MM-DD"},
      {"KlineBar", R"({"trade_date": "2024/01/02"})", "", "trade_date必须为YYYY-MM-DD"},
      {"KlineBar", R"({"volume": "-5"})", "", "volume必须使用十进制字符串"},
      {"KlineBar", R"({"source": ""})", "", "source必须是非空字符串"},
      // Quote.
      {"Quote", R"({"delay_seconds": -1})", "", "delay_seconds必须是非负整数"},
      {"Quote", R"({"delay_seconds": false})", "", "delay_seconds必须是非负整数"},
      {"Quote", R"({"delay_seconds": 1.5, "last": "x"})", "", "delay_seconds必须是非负整数"},
      {"Quote", R"({"delay_seconds": 0})", "", ""},
      {"Quote", R"({"previous_close": "11.0"})", "", ""},
      {"Quote", R"({"last": "10.9"})", "", "Quote高低价关系错误"},
      {"Quote", R"({"open": "10.05"})", "", "Quote高低价关系错误"},
      {"Quote", R"({"last": "10.0"})", "", "Quote高低价关系错误"},
      {"Quote", R"({"open": "10.81"})", "", "Quote高低价关系错误"},
      {"Quote", R"({"previous_close": "0", "quote_time": "x"})", "", "previous_close数值范围错误"},
      {"Quote", R"({"quote_time": "2024-01-02"})", "", "quote_time必须包含时区"},
      {"Quote", R"({"market_status": "open"})", "", "market_status不在允许范围内: 'open'"},
  };
  for (const Case& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch; the record, the patch and the removed
    // member are printed because the rows have no names.
    EXPECT_EQ(build_case(c), c.error) << c.record << " " << c.patch << " -" << c.remove;
  }
}

// Calls build directly, as build_case would first try to merge a patch into an object.
TEST(Contracts, NonObjectIsRefused) {
  for (const char* text : {"[]", "null", "\"x\""}) {
    EXPECT_EQ(build("Quote", json(text)), "领域对象必须是JSON对象") << text;
  }
}

// The sign used here takes three bytes in UTF-8, so the accepted text of 128 characters is 384
// bytes long. A limit applied to bytes would refuse it.
TEST(Contracts, LengthsCountCharactersNotBytes) {
  Json data = json(kValid.at("MarketCacheMetadata"));
  std::string word;
  for (int i = 0; i < 128; ++i) word += "版";
  data["dataset_version"] = word;
  EXPECT_NO_THROW(MarketCacheMetadata::from_dict(data));
  // The 129th character is the first one over the limit.
  data["dataset_version"] = word + "版";
  EXPECT_EQ(build("MarketCacheMetadata", data), "dataset_version过长");
}

// Week dates can fall in another calendar year than the one they name: day 7 of week 53 of 2020 is
// 2021-01-03. The stored text is the calendar date in either case.
TEST(Contracts, DatesAreStoredInExtendedFormAndDateTimesUnchanged) {
  const std::vector<std::pair<std::string, std::string>> dates = {
      {"20240102", "2024-01-02"},   {"2024-W01-2", "2024-01-02"}, {"2024W012", "2024-01-02"},
      {"2020-W53-7", "2021-01-03"}, {"2004W537", "2005-01-02"},   {"2024-02-29", "2024-02-29"},
  };
  Json data = json(kValid.at("KlineBar"));
  // The same instant as the base text's 09:35+08:00, written in UTC, so that any rewriting into a
  // fixed offset would show. The dates above mostly differ from this day and the bars are still
  // accepted, so trade_date and bar_time are not checked against each other.
  data["bar_time"] = "2024-01-02T01:35:00Z";
  for (const auto& [given, stored] : dates) {
    data["trade_date"] = given;
    KlineBar bar = KlineBar::from_dict(data);
    EXPECT_EQ(bar.trade_date, stored) << given;
    EXPECT_EQ(bar.bar_time, "2024-01-02T01:35:00Z");
  }
  // Covers days that do not exist (2021 has 52 ISO weeks, 2023 no leap day), the year 0, and texts
  // that mix the basic and extended forms or carry a trailing space.
  for (const char* bad : {"2021-W53-1", "2024-W00-1", "2024-W01-8", "2023-02-29", "0000-01-01",
                          "2024-0102", "202401-02", "2024-1-02", "2024-01-02 "}) {
    data["trade_date"] = bad;
    EXPECT_EQ(build("KlineBar", data), "trade_date必须为YYYY-MM-DD") << bad;
  }
}

// The second number of a row is its distance from 01:30 UTC in microseconds. "09+08:00" has no
// minutes and means 01:00 UTC, hence minus 30 minutes; 20:00 at -05:30 reaches 01:30 on the next
// day. The seventh fraction digit is cut off, not rounded: .1234569 gives 123456.
TEST(IsoTime, DateTimeFormsNameTheirInstant) {
  // Every accepted form below names 2024-01-02 01:30:00 UTC (plus a fraction).
  const std::vector<std::pair<std::string, long long>> accepted = {
      {"2024-01-02T09:30:00+08:00", 0},
      {"2024-01-02 09:30:00+08:00", 0},
      {"20240102T093000+0800", 0},
      {"2024-01-02T09:30+08", 0},
      {"2024-01-02T09+08:00", -30 * 60 * 1000000LL},
      {"2024-01-02T01:30:00Z", 0},
      {"2024-01-01T20:00:00-05:30", 0},
      {"2024-W01-2T09:30:00.123456+08:00", 123456},
      {"2024-01-02T09:30:00,5+08:00", 500000},
      {"2024-01-02T09:30:00.1234569+08:00", 123456},
  };
  auto reference = parse_iso_date_time("2024-01-02T01:30:00+00:00")->instant();
  for (const auto& [text, micros] : accepted) {
    auto parsed = parse_iso_date_time(text);
    // ASSERT ends the test here, because the next line dereferences the result.
    ASSERT_TRUE(parsed && parsed->offset) << text;
    EXPECT_EQ((parsed->instant() - reference).count(), micros) << text;
  }
  // Refused forms include hour 24, second 60, an offset of 24 hours, a fraction on minutes,
  // separators used in only half of the time, and a space before the offset.
  for (const char* bad :
       {"2024-01-02T24:00:00Z", "2024-01-02T09:60Z", "2024-01-02T09:30:60Z",
        "2024-01-02T09:30:00+24:00", "2024-01-02T09:3000Z", "2024-01-02T09:30:00.Z",
        "2024-01-02T09:30.5Z", "2024-01-02T", "2024-01-02T09:30:00+8", "2024-01-02T09:30:00+08:0",
        "2024-01-02x09", "2024-01-02T09:30:00 +08:00", ""}) {
    EXPECT_FALSE(parse_iso_date_time(bad)) << bad;
  }
  // A date alone does parse, only without an offset. That is why the quote_time row with a bare
  // date expects the missing time zone message and not the invalid time one.
  auto naive = parse_iso_date_time("2024-01-02");
  ASSERT_TRUE(naive);
  EXPECT_FALSE(naive->offset);
}

// The base text expires at 08:01 UTC. The first two times are that very instant in different
// offsets and count as expired; the third is one microsecond earlier and does not.
TEST(Contracts, IsExpiredAtAndAfterExpiresAt) {
  auto metadata = MarketCacheMetadata::from_dict(json(kValid.at("MarketCacheMetadata")));
  auto at = [](const char* text) { return *parse_iso_date_time(text); };
  EXPECT_TRUE(metadata.is_expired(at("2024-01-02T08:01:00Z")));
  EXPECT_TRUE(metadata.is_expired(at("2024-01-02T17:01:00+09:00")));
  EXPECT_FALSE(metadata.is_expired(at("2024-01-02T16:00:59.999999+08:00")));
  // Written out as try and catch because the text of the message is checked as well as the type
  // thrown.
  try {
    metadata.is_expired(at("2024-01-02T16:00:00"));
    ADD_FAILURE() << "a time without offset was accepted";
  } catch (const ContractError& error) {
    EXPECT_STREQ(error.what(), "now必须包含时区");
  }
}

// The last two rows hold pairs that become equal when converted to double, so they fail if the
// comparison ever goes through floating point.
TEST(Contracts, DecimalTextsCompareExactly) {
  const std::vector<std::tuple<std::string, std::string, int>> cases = {
      {"1.50", "1.5", 0},
      {"0", "0.000", 0},
      {"10", "9.99", 1},
      {"0.1", "0.09", 1},
      {"123", "124", -1},
      {"99999999999999999999.1", "99999999999999999999", 1},
      {"0.30000000000000001", "0.3", 1},
  };
  for (const auto& [a, b, order] : cases) {
    // Stricter than the header's promise of a sign: the result must be exactly -1, 0 or 1, and
    // swapping the arguments must negate it.
    EXPECT_EQ(compare_decimal_texts(a, b), order) << a << " " << b;
    EXPECT_EQ(compare_decimal_texts(b, a), -order) << b << " " << a;
  }
  // As plain strings "10.0" sorts before "9.99", so the expected answers need a comparison by
  // value. The "high" of 99 must be ignored, or it would come out as the maximum.
  PriceTexts prices = {{"open", "10.0"}, {"last", "9.99"}, {"high", "99"}};
  EXPECT_EQ(prices_decimal_min(prices), "9.99");
  EXPECT_EQ(prices_decimal_max(prices), "10.0");
}

}  // namespace
}  // namespace corvanel
