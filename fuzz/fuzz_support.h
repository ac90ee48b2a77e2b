// What the fuzz targets share: a check that stops the run with a finding,
// value equality that reads NaN as NaN, and the stack of a request thread.
#pragma once

#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/json.h"

namespace corvanel::fuzz {

// A broken property is a finding: report it and abort, so that libFuzzer
// keeps the input as a crash.
inline void require(bool holds, std::string_view property, std::string_view detail = {}) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %.*s\n%.*s\n", int(property.size()), property.data(),
               int(detail.size()), detail.data());
  std::abort();
}

// Equal as documents: the same kinds (whole numbers and doubles apart), the
// same members in the same order, doubles bit for bit (so -0.0 is not 0.0)
// and NaN equal to NaN.
inline bool same_value(const Json& a, const Json& b) {
  if (a.is_number_float() || b.is_number_float()) {
    if (!a.is_number_float() || !b.is_number_float()) return false;
    double x = a.get<double>(), y = b.get<double>();
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return x == y && std::signbit(x) == std::signbit(y);
  }
  if (a.is_number() && b.is_number()) return a == b;  // whole numbers of either sign type
  if (a.type() != b.type()) return false;
  if (a.is_array() || a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (a.is_object() && i.key() != j.key()) return false;
      if (!same_value(*i, *j)) return false;
    }
    return true;
  }
  return a == b;
}

// The fuzzing thread gets the stack of a request thread on Windows (1 MiB),
// the smallest the program runs on, so that input which would exhaust it is
// found here too. Lowering the limit caps how far the main thread's stack
// may still grow.
inline void limit_stack_to_request_thread() {
  rlimit limit{};
  getrlimit(RLIMIT_STACK, &limit);
  limit.rlim_cur = 1 << 20;
  setrlimit(RLIMIT_STACK, &limit);
}

}  // namespace corvanel::fuzz
