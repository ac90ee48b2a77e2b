/*
 * Turns the bars of single securities into separate results, then merges those results into one
 * JSON document and writes it. assemble_reference() takes the histories by value, drops the ones
 * without bars, sorts and deduplicates the rest by id, and moves their entries and events into the
 * document. The sort makes the output order independent of the order in which distinct securities
 * were analysed.
 */
#include "trend_reference_builder.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "analytics/trend_lifecycle.h"
#include "core/errors.h"
#include "core/files.h"

namespace corvanel {
namespace {

constexpr std::string_view kSchemaVersion = "1.0";

// An empty text passes, so the caller's length check is what guarantees six digits. The cast is
// needed because std::isdigit is undefined for negative char values.
bool is_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Compares dates as text, which agrees with calendar order for the fixed-width form "2021-09-30".
std::string latest_date(const std::vector<SecurityHistory>& histories) {
  std::string latest;
  for (const SecurityHistory& history : histories) latest = std::max(latest, history.last_date);
  return latest;
}

// Keeps the first history of every id, in id order; the sort is stable so
// that "first" is the caller's order.
std::vector<SecurityHistory> distinct_by_id(std::vector<SecurityHistory> histories) {
  std::stable_sort(histories.begin(), histories.end(),
                   [](const SecurityHistory& a, const SecurityHistory& b) {
                     return a.security_id < b.security_id;
                   });
  // std::unique compares neighbours only, so it relies on the sort above.
  auto last = std::unique(histories.begin(), histories.end(),
                          [](const SecurityHistory& a, const SecurityHistory& b) {
                            return a.security_id == b.security_id;
                          });
  histories.erase(last, histories.end());
  return histories;
}

}  // namespace

bool is_reference_security_id(std::string_view id) {
  // The size test comes first and keeps id[4] and both substr calls in range: 4 + 1 + 6 = 11.
  if (id.size() != 11 || id[4] != ':') return false;
  std::string_view exchange = id.substr(0, 4);
  return (exchange == "XSHG" || exchange == "XSHE" || exchange == "XBSE") &&
         is_digits(id.substr(5));
}

SecurityHistory analyze_security(Json entry, const Json& rows, std::string_view as_of_date) {
  SecurityHistory history;
  // The id has to be read before the next line moves the entry away.
  history.security_id = entry.value("security_id", "");
  history.entry = std::move(entry);
  std::vector<DailyBar> bars = prepare_daily_bars(rows, as_of_date);
  history.bar_count = bars.size();
  // The id and entry still go back to the caller. A bar_count of 0 is what assemble_reference()
  // drops the history by.
  if (bars.empty()) return history;
  history.last_date = bars.back().date;
  history.volatility_60 = annualized_volatility(bars, 60);
  // A level whose key is not "short" is counted as medium, so a further level would need its own
  // counter.
  for (const TrendConfig& config : DEFAULT_CONFIGS) {
    std::vector<TrendEvent> events =
        detect_trends(history.security_id, bars, config, as_of_date, false);
    (config.key == "short" ? history.short_events : history.medium_events) += events.size();
    for (const TrendEvent& event : events) history.events.push_back(event.to_dict());
  }
  return history;
}

Json assemble_reference(std::vector<SecurityHistory> histories, const ReferenceOptions& options,
                        ReferenceSummary* summary) {
  // This has to precede distinct_by_id(): an empty first history would otherwise displace a usable
  // later one with the same id.
  std::erase_if(histories, [](const SecurityHistory& history) { return history.bar_count == 0; });
  if (histories.empty()) throw ValidationError("没有可用的证券日K数据");
  histories = distinct_by_id(std::move(histories));

  ReferenceSummary totals;
  totals.data_date = options.data_date.empty() ? latest_date(histories) : options.data_date;
  totals.dataset_version =
      options.dataset_version.empty() ? "bars-" + totals.data_date : options.dataset_version;
  Json securities = Json::array();
  Json volatility = Json::object();
  Json events = Json::array();
  for (SecurityHistory& history : histories) {
    securities.push_back(std::move(history.entry));
    // A security without a volatility gets no key here, though it is still listed in securities.
    if (history.volatility_60) volatility[history.security_id] = *history.volatility_60;
    for (Json& event : history.events) events.push_back(std::move(event));
    totals.short_events += history.short_events;
    totals.medium_events += history.medium_events;
  }
  totals.securities = histories.size();
  if (summary) *summary = totals;
  return Json{{"schema_version", kSchemaVersion},       {"algorithm_version", ALGORITHM_VERSION},
              {"peer_rule_version", PEER_RULE_VERSION}, {"dataset_version", totals.dataset_version},
              {"data_date", totals.data_date},          {"securities", std::move(securities)},
              {"volatility_60", std::move(volatility)}, {"events", std::move(events)}};
}

size_t write_reference(const std::filesystem::path& path, const Json& document) {
  // The whole text exists before the target is touched, so a failure while serialising leaves the
  // old file as it was.
  std::string text = write_json(document, JsonStyle::kCompact);
  text += '\n';
  replace_file_atomically(path, text, ".trend-reference-", ".tmp");
  return text.size();
}

}  // namespace corvanel
