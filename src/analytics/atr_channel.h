// The next-day ATR channel: a pivot, the plain 14-day average true range and
// four reference prices held inside the day's price-limit band.
#pragma once

#include <optional>
#include <string_view>

#include "core/json.h"

namespace corvanel {

// `bars` oldest first; only the last 15 are read. Returns the channel
// document: code, source_date, open, close, pivot, atr14, atr_pct (a
// percentage of the close), market_risk, limit_down, limit_up and levels
// {upper_2, upper_1, lower_1, lower_2}. The name only selects the price-limit
// band; `market_risk` is "high", "mid" or "low" in any case.
//
// Throws ValidationError with the reason when the channel cannot be computed:
// fewer than 15 bars, or a price among the last 15 that is missing, not
// positive and finite, or out of its high/low relation.
Json build_atr_channel(const Json& bars, std::string_view code, std::string_view name = {},
                       std::optional<std::string_view> market_risk = std::nullopt);

}  // namespace corvanel
