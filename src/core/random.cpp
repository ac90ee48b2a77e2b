/*
 * Turns bytes from random_bytes into text, as hex or as URL-safe Base64; session tokens use the
 * latter.
 */
#include "core/random.h"

#include "core/crypto.h"
#include "core/text.h"

namespace corvanel {

std::string random_hex(size_t count) {
  return to_hex(random_bytes(count));
}

std::string base64url_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 2 < bytes.size(); i += 3) {
    // Three bytes make 24 bits, cut into four groups of six from the top: "Man" gives "TWFu".
    unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  size_t rest = bytes.size() - i;
  // One leftover byte needs two characters and two need three, without padding: 0xFF gives "_w".
  if (rest == 1) {
    unsigned v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    unsigned v = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string new_session_token() {
  return base64url_encode(random_bytes(32));
}

}  // namespace corvanel
