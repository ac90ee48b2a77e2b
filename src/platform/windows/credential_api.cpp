// The Credential Manager of Advapi32.dll behind the portable table.
#include "platform/credential_api.h"

#include <windows.h>

#include <wincred.h>

#include <memory>

#ifdef _MSC_VER
#pragma comment(lib, "advapi32.lib")
#endif

namespace corvanel {
namespace {

// What cred_read hands out: the portable view first, so that the pointer to
// it is also the pointer to the whole, and the credential it was read from.
struct ReadCredential {
  // Must stay the first member: release casts a pointer to it back to the whole struct.
  CredentialW view;
  PCREDENTIALW raw = nullptr;
};
// The pointer casts below reinterpret text in place without converting it, so both character types
// need the same width; where wchar_t has four bytes the build stops here.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

LPCWSTR wide(const char16_t* text) {
  return reinterpret_cast<LPCWSTR>(text);
}
LPWSTR mutable_wide(const char16_t* text) {
  // CREDENTIALW declares its strings non-const, though CredWriteW only reads them.
  return const_cast<LPWSTR>(reinterpret_cast<LPCWSTR>(text));
}

bool read(const char16_t* target_name, std::uint32_t type, std::uint32_t flags,
          CredentialW** credential) {
  PCREDENTIALW raw = nullptr;
  // On failure the caller's pointer stays untouched and there is nothing to free.
  if (!::CredReadW(wide(target_name), type, flags, &raw)) return false;
  auto holder = std::make_unique<ReadCredential>();
  holder->raw = raw;
  holder->view.flags = raw->Flags;
  holder->view.type = raw->Type;
  // The names and the blob are not copied: they point into the block CredReadW allocated and are
  // valid only until release.
  holder->view.target_name = reinterpret_cast<const char16_t*>(raw->TargetName);
  holder->view.credential_blob_size = raw->CredentialBlobSize;
  holder->view.credential_blob = raw->CredentialBlob;
  holder->view.persist = raw->Persist;
  holder->view.user_name = reinterpret_cast<const char16_t*>(raw->UserName);
  *credential = &holder.release()->view;
  return true;
}

bool write(const CredentialW& credential, std::uint32_t flags) {
  // Zeroed first, so the members the portable struct does not set here, such as the comment and
  // attributes, go out as null or 0.
  CREDENTIALW raw{};
  raw.Flags = credential.flags;
  raw.Type = credential.type;
  raw.TargetName = mutable_wide(credential.target_name);
  raw.CredentialBlobSize = credential.credential_blob_size;
  raw.CredentialBlob = const_cast<LPBYTE>(credential.credential_blob);
  raw.Persist = credential.persist;
  raw.UserName = mutable_wide(credential.user_name);
  return ::CredWriteW(&raw, flags) != FALSE;
}

void release(CredentialW* credential) {
  if (credential == nullptr) return;
  // Accepts only pointers that read handed out. The holder itself is deleted on return, after
  // CredFree has used its raw pointer.
  std::unique_ptr<ReadCredential> holder(reinterpret_cast<ReadCredential*>(credential));
  ::CredFree(holder->raw);
}

}  // namespace

CredentialApi windows_credential_api() {
  return CredentialApi{
      .cred_read = read,
      .cred_write = write,
      .cred_delete =
          [](const char16_t* target_name, std::uint32_t type, std::uint32_t flags) {
            return ::CredDeleteW(wide(target_name), type, flags) != FALSE;
          },
      .cred_free = release,
      .last_error = [] { return static_cast<std::uint32_t>(::GetLastError()); },
  };
}

}  // namespace corvanel
