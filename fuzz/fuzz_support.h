// What the fuzz targets share: a check that stops the run with a finding,
// value equality that reads NaN as NaN, the stack of a request thread, and
// the start of a target that writes files.
#pragma once

#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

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
// and NaN equal to NaN. Iterative: documents may nest deeper than the stack
// allows recursion.
inline bool same_value(const Json& a, const Json& b) {
  std::vector<std::pair<const Json*, const Json*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (x->is_number_float() || y->is_number_float()) {
      if (!x->is_number_float() || !y->is_number_float()) return false;
      double u = x->get<double>(), v = y->get<double>();
      if (std::isnan(u) || std::isnan(v)) {
        if (!std::isnan(u) || !std::isnan(v)) return false;
      } else if (u != v || std::signbit(u) != std::signbit(v)) {
        return false;
      }
    } else if (x->is_number() && y->is_number()) {
      if (*x != *y) return false;  // whole numbers of either sign type
    } else if (x->type() != y->type()) {
      return false;
    } else if (x->is_array() || x->is_object()) {
      if (x->size() != y->size()) return false;
      for (auto i = x->begin(), j = y->begin(); i != x->end(); ++i, ++j) {
        if (x->is_object() && i.key() != j.key()) return false;
        pending.emplace_back(&*i, &*j);
      }
    } else if (*x != *y) {
      return false;
    }
  }
  return true;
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

// The start of a target whose harness writes files and flushes them to
// disk: the stack of a request thread, temporary folders in memory where the
// system has it, and the harness, made once for the whole run.
template <typename Harness>
Harness* start_with_files() {
  limit_stack_to_request_thread();
  std::error_code ignored;
  if (std::filesystem::is_directory("/dev/shm", ignored)) setenv("TMPDIR", "/dev/shm", 1);
  return new Harness();
}

}  // namespace corvanel::fuzz
