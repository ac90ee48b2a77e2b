// The four Credential Manager calls of the key store (CredReadW, CredWriteW,
// CredDeleteW, CredFree) as a table in their Win32 shape, so that the store's
// logic runs against any table that behaves like the Credential Manager. The
// real table exists only on Windows.
#pragma once

#include <cstdint>
#include <functional>

namespace corvanel {

inline constexpr std::uint32_t kCredTypeGeneric = 1;          // CRED_TYPE_GENERIC
inline constexpr std::uint32_t kCredPersistLocalMachine = 2;  // CRED_PERSIST_LOCAL_MACHINE
inline constexpr std::uint32_t kErrorNotFound = 1168;         // ERROR_NOT_FOUND

// The fields of a CREDENTIALW that the program sets or reads; a credential it
// writes has every other field zero or empty (no comment, attributes, alias).
// Texts are zero-terminated UTF-16.
struct CredentialW {
  std::uint32_t flags = 0;
  std::uint32_t type = 0;
  const char16_t* target_name = nullptr;
  std::uint32_t credential_blob_size = 0;
  const std::uint8_t* credential_blob = nullptr;
  std::uint32_t persist = 0;
  const char16_t* user_name = nullptr;
};

// Each call but cred_free answers false on failure; the failure's code is then
// what last_error answers on the same thread (GetLastError).
struct CredentialApi {
  // On success *credential is a credential that only cred_free may release.
  std::function<bool(const char16_t* target_name, std::uint32_t type, std::uint32_t flags,
                     CredentialW** credential)>
      cred_read;
  // Creates the credential or replaces the one of the same target name and type.
  std::function<bool(const CredentialW& credential, std::uint32_t flags)> cred_write;
  std::function<bool(const char16_t* target_name, std::uint32_t type, std::uint32_t flags)>
      cred_delete;
  std::function<void(CredentialW* credential)> cred_free;
  std::function<std::uint32_t()> last_error;
};

#ifdef _WIN32
// The calls of Advapi32.dll.
CredentialApi windows_credential_api();
#endif

}  // namespace corvanel
