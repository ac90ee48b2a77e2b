// The fixed list of sample securities.
#pragma once

#include <vector>

#include "sample_market.h"

namespace corvanel {

// Well-known codes first (600519, 000001 as stock and as index, 300750,
// 510300, 159915, 399001, ...), then generated ones on every board: the
// Shanghai and Shenzhen main boards, STAR, ChiNext, Beijing, ETFs and funds.
// Codes are unique within an exchange; names are unique.
std::vector<SampleSecurity> build_sample_universe();

}  // namespace corvanel
