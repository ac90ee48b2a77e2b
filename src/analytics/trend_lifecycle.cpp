// Daily bars: loosely formed rows prepared into one clean bar per date, and
// their mapping form.
#include "analytics/trend_lifecycle.h"

#include <algorithm>

namespace corvanel {
namespace {

// Absent, null, false, zero, empty text and empty containers do not count
// as a date source.
bool is_blank(const Json* value) {
  if (value == nullptr || value->is_null()) return true;
  if (value->is_boolean()) return !value->get<bool>();
  if (value->is_number()) return value->get<double>() == 0.0;
  return value->empty() || (value->is_string() && value->get_ref<const std::string&>().empty());
}

// The members that preparation reads, found in one pass over the row.
struct RowFields {
  const Json* date = nullptr;
  const Json* trade_date = nullptr;
  const Json* time = nullptr;
  const Json* open = nullptr;
  const Json* high = nullptr;
  const Json* low = nullptr;
  const Json* close = nullptr;
};

RowFields row_fields(const Json& row) {
  RowFields fields;
  for (const auto& [name, value] : row.get_ref<const Json::object_t&>()) {
    std::string_view key = name;  // compares sizes before characters
    if (key == "date")
      fields.date = &value;
    else if (key == "open")
      fields.open = &value;
    else if (key == "high")
      fields.high = &value;
    else if (key == "low")
      fields.low = &value;
    else if (key == "close")
      fields.close = &value;
    else if (key == "trade_date")
      fields.trade_date = &value;
    else if (key == "time")
      fields.time = &value;
  }
  return fields;
}

const Json* date_source(const RowFields& fields) {
  for (const Json* value : {fields.date, fields.trade_date, fields.time}) {
    if (!is_blank(value)) return value;
  }
  return nullptr;
}

std::optional<double> positive_price(const Json* value) {
  if (value == nullptr) return std::nullopt;
  std::optional<double> price = trend_internal::number(*value);
  if (!price || !(*price > 0.0)) return std::nullopt;
  return price;
}

std::optional<DailyBar> prepare_row(const Json& row, const std::string& cutoff) {
  if (!row.is_object()) return std::nullopt;
  RowFields fields = row_fields(row);
  const Json* source = date_source(fields);
  if (source == nullptr) return std::nullopt;
  std::string date = trend_internal::date_text(*source);
  if (date.empty() || (!cutoff.empty() && date > cutoff)) return std::nullopt;
  auto open = positive_price(fields.open);
  auto high = positive_price(fields.high);
  auto low = positive_price(fields.low);
  auto close = positive_price(fields.close);
  if (!open || !high || !low || !close) return std::nullopt;
  if (*low > std::min(*open, *close) || *high < std::max(*open, *close) || *high < *low) {
    return std::nullopt;
  }
  return DailyBar{std::move(date), *open, *high, *low, *close};
}

// Sorts by date, keeping of each date the bar that came last in the input.
void sort_unique_by_date(std::vector<DailyBar>& bars) {
  auto earlier = [](const DailyBar& a, const DailyBar& b) { return a.date < b.date; };
  bool ascending = std::adjacent_find(bars.begin(), bars.end(), [](auto& a, auto& b) {
                     return !(a.date < b.date);
                   }) == bars.end();
  if (ascending) return;
  std::stable_sort(bars.begin(), bars.end(), earlier);
  size_t kept = 0;
  for (size_t i = 0; i < bars.size(); ++i) {
    if (i + 1 < bars.size() && bars[i + 1].date == bars[i].date) continue;
    if (kept != i) bars[kept] = std::move(bars[i]);
    ++kept;
  }
  bars.resize(kept);
}

}  // namespace

std::vector<DailyBar> prepare_daily_bars(const Json& rows, std::string_view as_of_date) {
  std::vector<DailyBar> bars;
  if (!rows.is_array()) return bars;
  std::string cutoff = trend_internal::date_of_text(as_of_date);
  bars.reserve(rows.size());
  for (const Json& row : rows) {
    if (auto bar = prepare_row(row, cutoff)) bars.push_back(std::move(*bar));
  }
  sort_unique_by_date(bars);
  return bars;
}

Json bar_to_json(const DailyBar& bar) {
  return Json{{"date", bar.date},
              {"open", bar.open},
              {"high", bar.high},
              {"low", bar.low},
              {"close", bar.close}};
}

Json bar_to_json(const AtrBar& bar) {
  Json result = bar_to_json(static_cast<const DailyBar&>(bar));
  result["atr_pct"] = bar.atr_pct ? Json(*bar.atr_pct) : Json(nullptr);
  return result;
}

}  // namespace corvanel
