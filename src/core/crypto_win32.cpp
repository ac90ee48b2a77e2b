/*
 * Implements the crypto interface on Windows by passing caller buffers to BCrypt and turning a
 * failed status into an IoError. Hashing goes through one shared algorithm handle, while random
 * draws need no handle and comparison is done by hand.
 */
#include "core/crypto.h"

#include <windows.h>

#include <bcrypt.h>

#include "core/errors.h"

namespace corvanel {
namespace {

bool succeeded(NTSTATUS status) {
  return status >= 0;
}

// Opened once for the process and never changed; BCrypt handles may be used
// from any thread.
BCRYPT_ALG_HANDLE sha256_algorithm() {
  // The language runs this initialiser once even when threads race to it. A failed open is kept as
  // null for the life of the process, so sha256 tests the handle before using it.
  static const BCRYPT_ALG_HANDLE handle = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    if (!succeeded(BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      return BCRYPT_ALG_HANDLE(nullptr);
    }
    return opened;
  }();
  return handle;
}

}  // namespace

std::string random_bytes(size_t count) {
  std::string bytes(count, '\0');
  NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()),
                                    static_cast<ULONG>(count), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (!succeeded(status)) throw IoError(5, "安全随机数不可用");
  return bytes;
}

std::string sha256(std::string_view data) {
  std::string digest(32, '\0');
  BCRYPT_ALG_HANDLE algorithm = sha256_algorithm();
  if (algorithm == nullptr ||
      !succeeded(BCryptHash(
          algorithm, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
          static_cast<ULONG>(data.size()), reinterpret_cast<PUCHAR>(digest.data()), 32))) {
    throw IoError(5, "SHA-256 计算失败");
  }
  return digest;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile: the compiler may not stop at the first difference.
  volatile unsigned char difference = 0;
  // Differing bits pile up in `difference`: 'n' (0x6E) against 'm' (0x6D) leaves 0x03, and later
  // equal bytes cannot clear it.
  for (size_t i = 0; i < a.size(); ++i) {
    difference = difference | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  }
  return difference == 0;
}

}  // namespace corvanel
