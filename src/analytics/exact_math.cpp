#include "analytics/exact_math.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>

namespace corvanel {
namespace {

using boost::multiprecision::cpp_int;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A finite double as mantissa × 2^exponent with an integer mantissa.
struct Decomposed {
  std::int64_t mantissa;
  int exponent;
};

Decomposed decompose(double value) {
  int exponent = 0;
  double fraction = std::frexp(value, &exponent);
  return {static_cast<std::int64_t>(std::ldexp(fraction, 53)), exponent - 53};
}

// The double nearest to (magnitude + ε) × 2^exponent, where ε is a positive
// amount below one unit of the magnitude when `sticky` is set and zero
// otherwise. Ties go to the even mantissa; subnormal and overflowing results
// round as IEEE does. With `sticky`, the magnitude must carry more bits than
// the result keeps, so that ε lies below the rounding position.
double round_to_double(const cpp_int& magnitude, int exponent, bool sticky) {
  if (magnitude == 0) return 0.0;
  int bits = static_cast<int>(boost::multiprecision::msb(magnitude)) + 1;
  int lead = bits - 1 + exponent;  // binary exponent of the leading bit
  if (lead > 1023) return std::numeric_limits<double>::infinity();
  int precision = lead >= -1022 ? 53 : 53 - (-1022 - lead);
  int shift = bits - precision;
  cpp_int kept = magnitude;
  if (shift > 0) {
    kept = magnitude >> shift;
    cpp_int rest = magnitude - (kept << shift);
    cpp_int half = cpp_int(1) << (shift - 1);
    if (rest > half || (rest == half && (sticky || (kept & 1) != 0))) kept += 1;
  }
  // At most 2^53 here, so the conversion and the scaling are exact.
  double result = static_cast<double>(static_cast<std::uint64_t>(kept));
  return std::ldexp(result, exponent + std::max(shift, 0));
}

// The exact sum by integers scaled to the smallest exponent; used when the
// partial sums of the fast path overflow.
double exact_sum_by_integers(std::span<const double> values) {
  int lowest = std::numeric_limits<int>::max();
  for (double value : values) {
    if (value != 0.0) lowest = std::min(lowest, decompose(value).exponent);
  }
  if (lowest == std::numeric_limits<int>::max()) return 0.0;
  cpp_int total = 0;
  for (double value : values) {
    if (value == 0.0) continue;
    Decomposed part = decompose(value);
    total += cpp_int(part.mantissa) << (part.exponent - lowest);
  }
  bool negative = total < 0;
  double magnitude = round_to_double(negative ? cpp_int(-total) : total, lowest, false);
  return negative ? -magnitude : magnitude;
}

// Rounds the non-overlapping partials (ascending magnitude) to one double,
// fixing the half-way case that spans several partials.
double round_partials(const std::vector<double>& partials) {
  size_t n = partials.size();
  if (n == 0) return 0.0;
  double hi = partials[--n];
  double lo = 0.0;
  while (n > 0) {
    double x = hi;
    double y = partials[--n];
    hi = x + y;
    double yr = hi - x;
    lo = y - yr;
    if (lo != 0.0) break;
  }
  if (n > 0 && ((lo < 0.0 && partials[n - 1] < 0.0) || (lo > 0.0 && partials[n - 1] > 0.0))) {
    double y = lo * 2.0;
    double x = hi + y;
    double yr = x - hi;
    if (y == yr) hi = x;
  }
  return hi;
}

}  // namespace

double exact_sum(std::span<const double> values) {
  std::vector<double> partials;
  partials.reserve(8);
  double special_sum = 0.0;
  double infinite_sum = 0.0;
  for (double value : values) {
    if (!std::isfinite(value)) {
      if (std::isinf(value)) infinite_sum += value;
      special_sum += value;
      continue;
    }
    double x = value;
    size_t kept = 0;
    for (double y : partials) {
      if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
      double hi = x + y;
      double lo = y - (hi - x);
      if (lo != 0.0) partials[kept++] = lo;
      x = hi;
    }
    if (!std::isfinite(x)) return exact_sum_by_integers(values);
    partials.resize(kept);
    partials.push_back(x);
  }
  if (special_sum != 0.0) {  // also when NaN
    return std::isnan(infinite_sum) ? kNaN : special_sum;
  }
  return round_partials(partials);
}

double exact_population_deviation(std::span<const double> values) {
  if (values.empty()) return kNaN;
  int lowest = std::numeric_limits<int>::max();
  for (double value : values) {
    if (!std::isfinite(value)) return kNaN;
    if (value != 0.0) lowest = std::min(lowest, decompose(value).exponent);
  }
  if (lowest == std::numeric_limits<int>::max()) return 0.0;
  // With x(i) = X(i) × 2^lowest: n² × variance = (n × ΣX² − (ΣX)²) × 4^lowest,
  // so deviation = sqrt(n × ΣX² − (ΣX)²) ÷ n × 2^lowest.
  cpp_int sum = 0;
  cpp_int squares = 0;
  for (double value : values) {
    if (value == 0.0) continue;
    Decomposed part = decompose(value);
    cpp_int scaled = cpp_int(part.mantissa) << (part.exponent - lowest);
    sum += scaled;
    squares += scaled * scaled;
  }
  cpp_int n = values.size();
  cpp_int spread = n * squares - sum * sum;
  if (spread == 0) return 0.0;
  // Scale by 4^k so that the integer root carries well over 53 bits.
  int spread_bits = static_cast<int>(boost::multiprecision::msb(spread)) + 1;
  int n_bits = static_cast<int>(boost::multiprecision::msb(n)) + 1;
  int k = std::max(0, (2 * (n_bits + 66) - spread_bits) / 2 + 1);
  cpp_int scaled = spread << (2 * k);
  cpp_int divisor = n * n;
  cpp_int quotient = scaled / divisor;
  cpp_int root = boost::multiprecision::sqrt(quotient);
  bool exact = root * root * divisor == scaled;
  return round_to_double(root, lowest - k, !exact);
}

}  // namespace corvanel
