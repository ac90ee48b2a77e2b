// Sums and deviations of doubles computed as if with real numbers and rounded
// once to the nearest double (ties to even), so that results do not depend on
// the order of the values or on the rounding of intermediate steps.
#pragma once

#include <span>

namespace corvanel {

// The exact sum of `values`, correctly rounded. An empty list sums to 0.0.
// Infinities and NaN propagate as in ordinary addition.
double exact_sum(std::span<const double> values);

// The population standard deviation of `values` (squared deviations from the
// mean divided by the count), evaluated exactly on the doubles and rounded
// once. NaN when `values` is empty or holds a value that is not finite.
double exact_population_deviation(std::span<const double> values);

}  // namespace corvanel
