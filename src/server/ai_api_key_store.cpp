/*
 * Keeps an API key in the Windows Credential Manager through a table of calls held by the store.
 * The key travels as the refresh_token of a two-field record, which is written as a JSON blob into
 * one generic credential; loading goes the same way back and yields nothing unless both fields
 * have text. The target name, turned into UTF-16 once at construction, is what ties save, load and
 * remove to the same credential. After a failed call last_error is asked at once: load and remove
 * take "not found" as an ordinary answer, and other codes leave as IoError.
 */
#include "server/ai_api_key_store.h"

#include <stdexcept>
#include <utility>

#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"

namespace corvanel {
namespace {

// Fills the email field because load() drops a record whose email is empty. The value is not
// compared when the key is read back.
constexpr const char* kKeyRecordEmail = "deepseek-api-key";

// Our own texts (target names, record fields) are valid UTF-8.
std::u16string utf16(std::string_view text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for one, two or three
    // further bytes. For E7 94 A8 the code grows from 0x7 to 0x1D4 to 0x7528.
    char32_t code = extra == 0 ? lead : lead & (0x3F >> extra);
    // The bound on i + k keeps a sequence cut off at the end from being read past the text.
    for (int k = 1; k <= extra && i + k < text.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    i += extra + 1;
    if (code < 0x10000) {
      out += static_cast<char16_t>(code);
    } else {
      // Above 0xFFFF a code takes a surrogate pair: 0x1F600 leaves 0xF600, whose upper bits give
      // 0xD83D and lower ten bits 0xDE00.
      code -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (code >> 10));
      out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
    }
  }
  return out;
}

// A record field as text: a missing or null value is empty, a text itself,
// anything else its JSON form; then trimmed.
std::string field_text(const Json& record, const char* name) {
  auto found = record.find(name);
  // Without the null test, null would be written out as the four letters of its JSON form, and
  // load() would take the record as whole.
  if (found == record.end() || found->is_null()) return "";
  if (found->is_string()) return trim(found->get_ref<const std::string&>());
  return trim(write_json(*found));
}

}  // namespace

WindowsCredentialSessionStore::WindowsCredentialSessionStore(std::string target_name,
                                                             CredentialApi api)
    : target_name_(utf16(target_name)), api_(std::move(api)) {}

std::optional<StoredSession> WindowsCredentialSessionStore::load() const {
  CredentialW* credential = nullptr;
  if (!api_.cred_read(target_name_.c_str(), kCredTypeGeneric, 0, &credential)) {
    std::uint32_t code = api_.last_error();
    if (code == kErrorNotFound) return std::nullopt;
    throw IoError(static_cast<int>(code), "读取Windows凭据失败");
  }
  // Released whatever the blob holds.
  std::unique_ptr<CredentialW, const std::function<void(CredentialW*)>&> release(credential,
                                                                                 api_.cred_free);
  // The blob is measured by its size, not by a closing zero. The view points into the credential,
  // so it must not be used once release has run; the session returned below holds its own copies.
  std::string_view blob(reinterpret_cast<const char*>(credential->credential_blob),
                        credential->credential_blob_size);
  std::optional<Json> record = parse_json(blob);
  // Something else wrote there: read it as no record.
  if (!record || !record->is_object()) return std::nullopt;
  StoredSession session{field_text(*record, "email"), field_text(*record, "refresh_token")};
  if (session.email.empty() || session.refresh_token.empty()) return std::nullopt;
  return session;
}

void WindowsCredentialSessionStore::save(const StoredSession& record) const {
  std::string blob = write_json({{"email", record.email}, {"refresh_token", record.refresh_token}},
                                JsonStyle::kReply);
  std::u16string user_name = utf16(record.email);
  // The structure holds bare pointers into target_name_, blob and user_name, so all three must
  // stay alive and unchanged until cred_write returns.
  CredentialW credential;
  credential.type = kCredTypeGeneric;
  credential.target_name = target_name_.c_str();
  credential.credential_blob_size = static_cast<std::uint32_t>(blob.size());
  credential.credential_blob = reinterpret_cast<const std::uint8_t*>(blob.data());
  credential.persist = kCredPersistLocalMachine;
  credential.user_name = user_name.c_str();
  if (!api_.cred_write(credential, 0)) {
    throw IoError(static_cast<int>(api_.last_error()), "写入Windows凭据失败");
  }
}

void WindowsCredentialSessionStore::remove() const {
  if (api_.cred_delete(target_name_.c_str(), kCredTypeGeneric, 0)) return;
  std::uint32_t code = api_.last_error();
  if (code != kErrorNotFound) throw IoError(static_cast<int>(code), "删除Windows凭据失败");
}

WindowsCredentialApiKeyStore::WindowsCredentialApiKeyStore(std::string target_name)
    : sessions_(std::move(target_name)) {}

WindowsCredentialApiKeyStore::WindowsCredentialApiKeyStore(std::string target_name,
                                                           CredentialApi api)
    : sessions_(std::move(target_name), std::move(api)) {}

std::optional<std::string> WindowsCredentialApiKeyStore::load() {
  auto session = sessions_.load();
  if (!session) return std::nullopt;
  return session->refresh_token;
}

void WindowsCredentialApiKeyStore::save(const std::string& api_key) {
  sessions_.save(StoredSession{kKeyRecordEmail, api_key});
}

void WindowsCredentialApiKeyStore::remove() {
  sessions_.remove();
}

void NullApiKeyStore::save(const std::string&) {
  throw std::runtime_error("当前系统不支持安全保存 API Key");
}

std::string deepseek_credential_target(const std::string& product_id) {
  return "VexorAI:" + product_id + ":DeepSeek";
}

}  // namespace corvanel
