// The key store on the real Credential Manager of Advapi32 (under Wine in
// the tests). The blob size limit is tested with the substitute only: Wine
// does not enforce it.
#include <windows.h>

#include <wincred.h>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/random.h"
#include "core/wide_text.h"
#include "platform/credential_api.h"
#include "server/ai_api_key_store.h"

namespace corvanel {
namespace {

// A target of its own for each run, so that runs never meet.
std::string fresh_target() {
  return "VexorAI:corvanel-test-" + random_hex(6) + ":DeepSeek";
}

TEST(RealCredentialManager, DefaultStoreIsTheCredentialManager) {
  auto store = default_deepseek_api_key_store("kline-desktop");
  EXPECT_NE(dynamic_cast<WindowsCredentialApiKeyStore*>(store.get()), nullptr);
}

TEST(RealCredentialManager, SaveReadReplaceDeleteThenNotFound) {
  const std::string target = fresh_target();
  WindowsCredentialApiKeyStore store(target);
  EXPECT_EQ(store.load(), std::nullopt);

  store.save("sk-first0123456789abcdef");
  EXPECT_EQ(store.load(), "sk-first0123456789abcdef");
  store.save("sk-second-中文-key_0123456789");
  EXPECT_EQ(store.load(), "sk-second-中文-key_0123456789");

  // The credential as the platform keeps it.
  PCREDENTIALW raw = nullptr;
  std::wstring wide_target = to_wide(target);
  ASSERT_TRUE(::CredReadW(wide_target.c_str(), CRED_TYPE_GENERIC, 0, &raw));
  EXPECT_EQ(raw->Type, static_cast<DWORD>(CRED_TYPE_GENERIC));
  EXPECT_EQ(raw->Persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  EXPECT_EQ(to_utf8(raw->UserName), "deepseek-api-key");
  std::string blob(reinterpret_cast<const char*>(raw->CredentialBlob), raw->CredentialBlobSize);
  EXPECT_EQ(blob,
            R"({"email": "deepseek-api-key", "refresh_token": "sk-second-中文-key_0123456789"})");
  ::CredFree(raw);

  store.remove();
  EXPECT_EQ(store.load(), std::nullopt);
  store.remove();  // removing an absent credential is no error

  CredentialApi api = windows_credential_api();
  CredentialW* none = nullptr;
  EXPECT_FALSE(api.cred_read(std::u16string(target.begin(), target.end()).c_str(), kCredTypeGeneric,
                             0, &none));
  EXPECT_EQ(api.last_error(), kErrorNotFound);
}

}  // namespace
}  // namespace corvanel
