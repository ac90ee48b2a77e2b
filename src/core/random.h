// Random texts from the system's cryptographically secure random source
// (random_bytes of core/crypto.h).
#pragma once

#include <string>
#include <string_view>

#include "core/crypto.h"

namespace corvanel {

// `count` random bytes as lower-case hex.
std::string random_hex(size_t count);

// URL-safe Base64 without padding.
std::string base64url_encode(std::string_view bytes);

// 32 random bytes as URL-safe Base64 without padding: 43 characters.
std::string new_session_token();

}  // namespace corvanel
