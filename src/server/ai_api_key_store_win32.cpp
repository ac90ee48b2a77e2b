#include "server/ai_api_key_store.h"

#include <utility>

#include "platform/credential_api.h"

namespace corvanel {

WindowsCredentialSessionStore::WindowsCredentialSessionStore(std::string target_name)
    : WindowsCredentialSessionStore(std::move(target_name), windows_credential_api()) {}

std::shared_ptr<ApiKeyStore> default_deepseek_api_key_store(const std::string& product_id) {
  return std::make_shared<WindowsCredentialApiKeyStore>(deepseek_credential_target(product_id));
}

}  // namespace corvanel
