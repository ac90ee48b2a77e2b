// The seeded generator behind the sample data. Its own arithmetic (not the
// standard distributions, whose output differs between libraries) keeps the
// data identical on every build.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string_view>

namespace corvanel {

// 64-bit FNV-1a: a stable seed from a name.
inline uint64_t stable_hash(std::string_view text, uint64_t salt = 0) {
  uint64_t hash = 14695981039346656037ull ^ salt;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// SplitMix64.
class SampleRandom {
 public:
  explicit SampleRandom(uint64_t seed) : state_(seed) {}

  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // In [0, 1).
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  double uniform(double low, double high) { return low + (high - low) * uniform(); }
  // In [0, count).
  uint64_t below(uint64_t count) { return next() % count; }
  // Standard normal, Box-Muller.
  double normal() {
    double u = 1.0 - uniform();  // (0, 1]: the logarithm stays finite
    return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * std::numbers::pi * uniform());
  }

 private:
  uint64_t state_;
};

}  // namespace corvanel
