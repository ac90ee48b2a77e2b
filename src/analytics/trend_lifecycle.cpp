// Daily bars: loosely formed rows prepared into one clean bar per date, and
// their mapping form.
#include "analytics/trend_lifecycle.h"

#include <algorithm>
#include <cmath>

namespace corvanel {
namespace {

// Absent, null, false, zero, empty text and empty containers do not count
// as a date source.
bool is_blank(const Json* value) {
  if (value == nullptr || value->is_null()) return true;
  if (value->is_boolean()) return !value->get<bool>();
  if (value->is_number()) return value->get<double>() == 0.0;
  // For a JSON string empty() is false, since a scalar counts as one element, so empty text needs
  // its own test.
  return value->empty() || (value->is_string() && value->get_ref<const std::string&>().empty());
}

// The same of a value read without a document.
bool is_blank(const RowValue* value) {
  return !value->truthy();
}

std::string date_text_of(const Json* value) {
  return trend_internal::date_text(*value);
}

std::string date_text_of(const RowValue* value) {
  if (value->kind() == RowValue::Kind::kText) return trend_internal::date_of_text(value->text());
  if (value->kind() == RowValue::Kind::kContainer) return "";
  return trend_internal::date_text(value->json());
}

// A null pointer stands for a member the row lacks; it reads as no number, which later drops the
// row.
std::optional<double> number_of(const Json* value) {
  return value == nullptr ? std::nullopt : trend_internal::number(*value);
}

std::optional<double> number_of(const RowValue* value) {
  std::optional<double> number = value->number();
  // An infinity or NaN counts as no number here, as it does in trend_internal::number(), so both
  // row forms accept the same prices.
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

// The members that preparation reads: pointers to documents (null where
// absent) or to values read without one.
template <typename Value>
struct RowFields {
  Value date = nullptr;
  Value trade_date = nullptr;
  Value time = nullptr;
  Value open = nullptr;
  Value high = nullptr;
  Value low = nullptr;
  Value close = nullptr;
};

// The pointers lead into the row, so it must outlive the result; members the row lacks stay null.
RowFields<const Json*> row_fields(const Json& row) {
  RowFields<const Json*> fields;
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

RowFields<const RowValue*> row_fields(const RowValues& row) {
  // Filled by position: the order must match the declaration order in RowFields, or prices would
  // be swapped without a compile error.
  return {&row.date, &row.trade_date, &row.time, &row.open, &row.high, &row.low, &row.close};
}

template <typename Value>
std::optional<double> positive_price(Value value) {
  std::optional<double> price = number_of(value);
  if (!price || !(*price > 0.0)) return std::nullopt;
  return price;
}

// Shared by both row forms; the overloads of is_blank, date_text_of and number_of chosen by Value
// hide the difference.
template <typename Value>
std::optional<DailyBar> prepare_fields(const RowFields<Value>& fields, const std::string& cutoff) {
  Value source = nullptr;
  // The first source that is not blank decides: if its text is no usable date, the row is dropped
  // without trying the next one.
  for (Value value : {fields.date, fields.trade_date, fields.time}) {
    if (!is_blank(value)) {
      source = value;
      break;
    }
  }
  if (source == nullptr) return std::nullopt;
  std::string date = date_text_of(source);
  // Dates are YYYY-MM-DD, so text order is calendar order: "2024-03-10" is past the cutoff
  // "2024-03-09". A bar on the cutoff itself stays, and an empty cutoff sets no limit.
  if (date.empty() || (!cutoff.empty() && date > cutoff)) return std::nullopt;
  auto open = positive_price(fields.open);
  auto high = positive_price(fields.high);
  auto low = positive_price(fields.low);
  auto close = positive_price(fields.close);
  if (!open || !high || !low || !close) return std::nullopt;
  // With open 10 and close 12, low may be at most 10 and high at least 12; a low of 10.5 drops the
  // row.
  if (*low > std::min(*open, *close) || *high < std::max(*open, *close) || *high < *low) {
    return std::nullopt;
  }
  return DailyBar{std::move(date), *open, *high, *low, *close};
}

std::optional<DailyBar> prepare_row(const Json& row, const std::string& cutoff) {
  if (!row.is_object()) return std::nullopt;
  return prepare_fields(row_fields(row), cutoff);
}

// Sorts by date, keeping of each date the bar that came last in the input.
void sort_unique_by_date(std::vector<DailyBar>& bars) {
  auto earlier = [](const DailyBar& a, const DailyBar& b) { return a.date < b.date; };
  // Looks for a neighbour pair that does not strictly ascend. Equal dates count as such a pair, so
  // a series skips the work below only when it is sorted and free of duplicates.
  bool ascending = std::adjacent_find(bars.begin(), bars.end(), [](auto& a, auto& b) {
                     return !(a.date < b.date);
                   }) == bars.end();
  if (ascending) return;
  // Stability keeps bars of one date in input order, which makes the last of each run the one to
  // keep.
  std::stable_sort(bars.begin(), bars.end(), earlier);
  size_t kept = 0;
  for (size_t i = 0; i < bars.size(); ++i) {
    // For dates A, A, B the first A is skipped, the second moves to slot 0 and B to slot 1,
    // leaving kept at 2.
    if (i + 1 < bars.size() && bars[i + 1].date == bars[i].date) continue;
    if (kept != i) bars[kept] = std::move(bars[i]);
    ++kept;
  }
  bars.resize(kept);
}

}  // namespace

// An as_of_date that is empty or unreadable becomes an empty cutoff, which lets every date
// through.
DailyBarPreparation::DailyBarPreparation(std::string_view as_of_date)
    : cutoff_(trend_internal::date_of_text(as_of_date)) {}

void DailyBarPreparation::add(const Json& row) {
  if (auto bar = prepare_row(row, cutoff_)) bars_.push_back(std::move(*bar));
}

void DailyBarPreparation::add(const RowValues& row) {
  if (auto bar = prepare_fields(row_fields(row), cutoff_)) bars_.push_back(std::move(*bar));
}

std::vector<DailyBar> DailyBarPreparation::finish() {
  sort_unique_by_date(bars_);
  // A member is not moved implicitly on return; the explicit move avoids a copy and leaves bars_
  // empty, while cutoff_ stays in force for later rows.
  return std::move(bars_);
}

std::vector<DailyBar> prepare_daily_bars(const Json& rows, std::string_view as_of_date) {
  if (!rows.is_array()) return {};
  DailyBarPreparation preparation(as_of_date);
  for (const Json& row : rows) preparation.add(row);
  return preparation.finish();
}

Json bar_to_json(const DailyBar& bar) {
  return Json{{"date", bar.date},
              {"open", bar.open},
              {"high", bar.high},
              {"low", bar.low},
              {"close", bar.close}};
}

Json bar_to_json(const AtrBar& bar) {
  // The cast selects the DailyBar overload; without it this function would call itself endlessly.
  Json result = bar_to_json(static_cast<const DailyBar&>(bar));
  result["atr_pct"] = bar.atr_pct ? Json(*bar.atr_pct) : Json(nullptr);
  return result;
}

}  // namespace corvanel
