// The system's cryptography behind one small interface: on Linux the
// kernel's random generator and OpenSSL, on Windows BCrypt.
#pragma once

#include <string>
#include <string_view>

namespace corvanel {

// `count` bytes from the system's cryptographically secure random source;
// throws IoError when the source fails.
std::string random_bytes(size_t count);

// The 32-byte SHA-256 digest of `data`; throws IoError when the system's
// hash fails.
std::string sha256(std::string_view data);

// Equality in time that depends only on the lengths: texts of different
// lengths are unequal at once.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace corvanel
