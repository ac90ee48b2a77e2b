// GET, POST and DELETE /api/client/ai-config: the page asks whether a DeepSeek
// key is stored, saves one or deletes it. No reply carries the key.
#include "server/ai_config_routes.h"

#include <algorithm>
#include <stdexcept>

#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"
#include "server/ai_api_key_store.h"
#include "server/api_replies.h"
#include "server/kline_server.h"

namespace corvanel {
namespace {

// Bytes of the body read at most; the rest is not read.
constexpr std::size_t kMaxConfigBodyBytes = 4096;
constexpr std::string_view kKeyPrefix = "sk-";
constexpr std::size_t kMinKeyTailLength = 16;
constexpr const char* kKeyFormMessage = "请输入有效的 DeepSeek API Key（以 sk- 开头）";

// The server's store, or the null store's answers where it has none.
template <typename Action>
auto with_store(Handler& handler, Action action) {
  if (ApiKeyStore* store = handler.api_key_store()) return action(*store);
  NullApiKeyStore null_store;
  return action(null_store);
}

bool is_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool has_key_form(std::string_view key) {
  if (key.size() < kKeyPrefix.size() + kMinKeyTailLength || !key.starts_with(kKeyPrefix)) {
    return false;
  }
  return std::all_of(key.begin() + kKeyPrefix.size(), key.end(), is_key_char);
}

// deepseek_api_key as trimmed text; a document that is not an object has none.
std::string submitted_key(const Json& document) {
  if (!document.is_object()) return "";
  auto found = document.find("deepseek_api_key");
  if (found == document.end() || found->is_null()) return "";
  return trim(found->is_string() ? found->get_ref<const std::string&>() : write_json(*found));
}

}  // namespace

// `storage` is the fixed name of the reply's contract, the same on every
// system; `storage_label` is the Chinese name of the storage that serves.
void get_ai_config(Handler& handler) {
  std::optional<std::string> key;
  std::string label;
  try {
    with_store(handler, [&](ApiKeyStore& store) {
      key = store.load();
      label = store.storage_label();
    });
  } catch (const IoError& error) {
    send_failure(handler, std::string("读取安全凭据失败：") + error.what(), 500);
    return;
  }
  handler.send_json({{"ok", true},
                     {"provider", "deepseek"},
                     {"has_key", key.has_value() && !key->empty()},
                     {"storage", "Windows Credential Manager"},
                     {"storage_label", label}});
}

void post_ai_config(Handler& handler) {
  std::optional<Json> document = handler.json_body(kMaxConfigBodyBytes);
  if (!document) return send_failure(handler, "请求内容无效", 400);
  std::string key = submitted_key(*document);
  if (!has_key_form(key)) return send_failure(handler, kKeyFormMessage, 400);
  try {
    with_store(handler, [&](ApiKeyStore& store) { store.save(key); });
  } catch (const std::runtime_error& error) {
    // IoError and the null store's refusal alike; neither text holds the key.
    return send_failure(handler, std::string("安全保存失败：") + error.what(), 500);
  }
  handler.send_json({{"ok", true}, {"has_key", true}});
}

void delete_ai_config(Handler& handler) {
  try {
    with_store(handler, [](ApiKeyStore& store) { store.remove(); });
  } catch (const IoError& error) {
    return send_failure(handler, std::string("删除安全凭据失败：") + error.what(), 500);
  }
  handler.send_json({{"ok", true}, {"has_key", false}});
}

}  // namespace corvanel
