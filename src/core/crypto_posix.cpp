#include "core/crypto.h"

#include <sys/random.h>

#include <cerrno>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "core/errors.h"

namespace corvanel {

// The kernel's generator, which keeps no state in the process: a library's
// generator keeps one per thread that calls it.
std::string random_bytes(size_t count) {
  std::string bytes(count, '\0');
  size_t filled = 0;
  while (filled < count) {
    ssize_t n = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw IoError(errno, "安全随机数不可用");
    filled += static_cast<size_t>(n);
  }
  return bytes;
}

std::string sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw IoError(5, "SHA-256 计算失败");
  }
  return std::string(reinterpret_cast<const char*>(digest), size);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace corvanel
