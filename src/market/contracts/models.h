// Package vexor_contracts, module models: the v1 market contracts (schema
// version "1.0"), strict records of a security, a data set's provenance, a
// cached content's metadata, a K-line bar and a quote.
//
// No caller in the program but the cache-metadata checks of vexor_cloud_sdk.
//
// Each from_dict accepts exactly what the contract allows and otherwise
// throws ContractError (core/errors.h) with the first failing rule's message;
// to_dict gives the JSON object back, members in contract order. Records are
// plain values: build them with from_dict, which is what vouches for them.
// Decimal texts are kept as received and compared exactly, never as doubles.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "market/contracts/iso_time.h"

namespace corvanel {

struct Security {
  std::string schema_version;
  std::string security_id;
  std::string code;
  std::string exchange;
  std::string security_type;
  std::string name;
  std::string currency;
  std::uint64_t lot_size = 0;
  std::string status;

  static Security from_dict(const Json& data);
  Json to_dict() const;
};

struct DataProvenance {
  std::string schema_version;
  std::string source;
  std::optional<std::string> source_version;
  std::string as_of;
  std::string generated_at;
  std::string quality;
  std::vector<std::string> warnings;

  static DataProvenance from_dict(const Json& data);
  Json to_dict() const;
};

struct MarketCacheMetadata {
  std::string schema_version;
  std::string product_id;
  std::string dataset_version;
  std::string source;
  std::string published_at;
  std::string cached_at;
  std::string expires_at;
  std::string quality;
  std::string content_sha256;

  static MarketCacheMetadata from_dict(const Json& data);
  Json to_dict() const;
  // Whether `now` is at or after expires_at; `now` without an offset throws
  // ContractError "now必须包含时区".
  bool is_expired(const IsoDateTime& now) const;
};

struct KlineBar {
  std::string schema_version;
  std::string security_id;
  std::string period;
  std::string trade_date;  // YYYY-MM-DD whatever form it came in
  std::optional<std::string> bar_time;
  std::string open;
  std::string high;
  std::string low;
  std::string close;
  std::string volume;
  std::optional<std::string> amount;
  std::string adjustment;
  std::string source;
  std::string quality;

  static KlineBar from_dict(const Json& data);
  Json to_dict() const;
};

struct Quote {
  std::string schema_version;
  std::string security_id;
  std::string quote_time;
  std::string last;
  std::string open;
  std::string high;
  std::string low;
  std::string previous_close;
  std::string volume;
  std::optional<std::string> amount;
  std::string source;
  std::string quality;
  std::uint64_t delay_seconds = 0;
  std::string market_status;

  static Quote from_dict(const Json& data);
  Json to_dict() const;
};

// Orders two decimal texts of the contract form ("0", "12.50") by value:
// negative, zero or positive as `a` is below, equal to or above `b`.
int compare_decimal_texts(std::string_view a, std::string_view b);

// Price texts by member name; both functions read "open" and "last" and
// answer the smaller (larger) one's text, "open" on a tie.
using PriceTexts = std::map<std::string, std::string>;
std::string prices_decimal_min(const PriceTexts& prices);
std::string prices_decimal_max(const PriceTexts& prices);

}  // namespace corvanel
