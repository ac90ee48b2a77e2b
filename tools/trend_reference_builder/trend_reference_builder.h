// Builds the trend reference file: the securities of a market, their
// annualised 60-day volatility and the completed short and medium trends of
// their history, detected exactly as the program detects them.
//
//   analyze_security    one security's bars -> its entry, volatility, events
//   assemble_reference  every security's result -> the reference document
//   write_reference     the document, written whole and atomically
//
// The same input always gives the same bytes: securities are ordered by id,
// events by security and level in detection order, and nothing depends on
// the clock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace corvanel {

// One security's part of the reference.
struct SecurityHistory {
  std::string security_id;
  Json entry;  // the security entry: security_id, name, industry_code, ...
  std::optional<double> volatility_60;
  std::vector<Json> events;  // completed events in record form, short then medium
  size_t short_events = 0;
  size_t medium_events = 0;
  size_t bar_count = 0;   // prepared bars
  std::string last_date;  // date of the last prepared bar; empty without bars
};

// "XSHG:600519" form: XSHG, XSHE or XBSE, a colon and six digits.
bool is_reference_security_id(std::string_view id);

// Prepares `rows` (bar objects as prepare_daily_bars reads them), cut at
// `as_of_date` when it is given, and detects the completed trends of every
// level of DEFAULT_CONFIGS. `entry` must hold the security's `security_id`.
SecurityHistory analyze_security(Json entry, const Json& rows, std::string_view as_of_date = {});

struct ReferenceOptions {
  std::string dataset_version;  // empty: "bars-{data_date}"
  std::string data_date;        // empty: the latest last bar date of all securities
};

struct ReferenceSummary {
  size_t securities = 0;
  size_t short_events = 0;
  size_t medium_events = 0;
  std::string data_date;
  std::string dataset_version;
};

// The reference document. Of several histories of one security id the first
// one is kept. Throws ValidationError "没有可用的证券日K数据" when no history
// has a bar.
Json assemble_reference(std::vector<SecurityHistory> histories, const ReferenceOptions& options,
                        ReferenceSummary* summary = nullptr);

// The document as the file holds it (compact UTF-8 JSON and a final line
// break), written through a temporary file in the target's folder; returns
// the number of bytes. Throws IoError.
size_t write_reference(const std::filesystem::path& path, const Json& document);

}  // namespace corvanel
