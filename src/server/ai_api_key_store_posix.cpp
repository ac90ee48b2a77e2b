/*
 * Keeps the key in the desktop's Secret Service and chooses the store to use where the Credential
 * Manager does not exist. Each operation makes one call to the service and turns a failed reply
 * into an IoError. When no service answers, saving and the label borrow the behaviour of
 * NullApiKeyStore.
 */
#include "server/ai_api_key_store.h"

#include <stdexcept>
#include <utility>

#include "core/errors.h"
#include "core/text.h"
#include "platform/secret_service.h"

namespace corvanel {

WindowsCredentialSessionStore::WindowsCredentialSessionStore(std::string) {
  throw std::runtime_error("Windows凭据管理器仅能在Windows使用");
}

namespace {

using Outcome = SecretServiceReply::Outcome;

// The reply of a call that failed, as the IoError "{lead}：{reason}".
void throw_if_failed(const SecretServiceReply& reply, const std::string& lead) {
  // Lets kNoService pass as well as success, so a caller for which the two differ must test for it
  // itself.
  if (reply.outcome == Outcome::kFailed) {
    throw IoError(reply.error_code, lead + "：" + reply.error_text);
  }
}

}  // namespace

SecretServiceApiKeyStore::SecretServiceApiKeyStore(std::string target_name)
    : target_name_(std::move(target_name)) {}

std::optional<std::string> SecretServiceApiKeyStore::load() {
  SecretServiceReply reply = secret_service_lookup(target_name_);
  throw_if_failed(reply, "读取系统密钥环失败");
  // Reached for every outcome but kFailed, so a reply without a secret simply means no key.
  if (!reply.secret) return std::nullopt;
  std::string key = trim(*reply.secret);
  if (key.empty()) return std::nullopt;
  return key;
}

void SecretServiceApiKeyStore::save(const std::string& api_key) {
  SecretServiceReply reply = secret_service_store(target_name_, api_key);
  // Without this test save() would return as if the key had been stored. The call on the right
  // throws.
  if (reply.outcome == Outcome::kNoService) return NullApiKeyStore().save(api_key);
  throw_if_failed(reply, "写入系统密钥环失败");
}

void SecretServiceApiKeyStore::remove() {
  throw_if_failed(secret_service_clear(target_name_), "删除系统密钥环失败");
}

std::string SecretServiceApiKeyStore::storage_label() {
  if (secret_service_present()) return "系统密钥环（Secret Service）";
  return NullApiKeyStore().storage_label();
}

std::shared_ptr<ApiKeyStore> default_deepseek_api_key_store(const std::string& product_id) {
  if (!session_bus_configured()) return std::make_shared<NullApiKeyStore>();
  return std::make_shared<SecretServiceApiKeyStore>(deepseek_credential_target(product_id));
}

}  // namespace corvanel
