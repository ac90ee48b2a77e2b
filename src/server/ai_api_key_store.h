// The DeepSeek API key of the page's AI features, kept only in the system's
// secure store of the current user: the Windows Credential Manager as a
// generic credential, on Linux the desktop's Secret Service as a password
// item. The key is never written to a file or a log and never sent back to
// the page: the page learns only whether one is stored, and where.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/credential_api.h"

namespace corvanel {

// The two-field record the credential adapter keeps.
struct StoredSession {
  std::string email;
  std::string refresh_token;
};

// One record under one target name in the Credential Manager, as a generic
// credential persisted on this machine whose blob is the record as one-line
// JSON, {"email": ..., "refresh_token": ...} in UTF-8.
class WindowsCredentialSessionStore {
 public:
  // The Advapi32 calls; elsewhere throws std::runtime_error
  // "Windows凭据管理器仅能在Windows使用".
  explicit WindowsCredentialSessionStore(std::string target_name);
  // Any table that behaves like the Credential Manager.
  WindowsCredentialSessionStore(std::string target_name, CredentialApi api);

  // Nothing when no credential is stored or its record lacks a field (blank
  // after trimming, or a blob that is not a JSON object). Throws IoError
  // "读取Windows凭据失败" with the platform's error code.
  std::optional<StoredSession> load() const;
  // Creates or replaces the credential; IoError "写入Windows凭据失败".
  void save(const StoredSession& record) const;
  // Removing an absent credential is no error; IoError "删除Windows凭据失败".
  void remove() const;

 private:
  std::u16string target_name_;
  CredentialApi api_;
};

// Where the key lives. Request threads call these directly, without a lock.
class ApiKeyStore {
 public:
  virtual ~ApiKeyStore() = default;
  // The stored key; nothing when none is stored.
  virtual std::optional<std::string> load() = 0;
  // Stores the key in place of any earlier one.
  virtual void save(const std::string& api_key) = 0;
  // Removes the key; removing when none is stored is no error.
  virtual void remove() = 0;
  // The storage's name as the page shows it.
  virtual std::string storage_label() = 0;
};

// The key as the refresh_token of the record whose email is "deepseek-api-key".
class WindowsCredentialApiKeyStore : public ApiKeyStore {
 public:
  explicit WindowsCredentialApiKeyStore(std::string target_name);
  WindowsCredentialApiKeyStore(std::string target_name, CredentialApi api);
  std::optional<std::string> load() override;
  void save(const std::string& api_key) override;
  void remove() override;
  std::string storage_label() override { return "Windows 凭据管理器"; }

 private:
  WindowsCredentialSessionStore sessions_;
};

#ifndef _WIN32
// The key as the password of the Secret Service item of the target name
// (platform/secret_service.h). Where no Secret Service answers, it answers as
// the NullApiKeyStore does; each call asks the bus anew. Failures of the
// service are IoErrors with the service's code: "读取系统密钥环失败：{reason}",
// "写入系统密钥环失败：{reason}", "删除系统密钥环失败：{reason}".
class SecretServiceApiKeyStore : public ApiKeyStore {
 public:
  explicit SecretServiceApiKeyStore(std::string target_name);
  // Nothing also when the item's password is blank after trimming.
  std::optional<std::string> load() override;
  void save(const std::string& api_key) override;
  void remove() override;
  // "系统密钥环（Secret Service）", or the NullApiKeyStore's label while no
  // service answers.
  std::string storage_label() override;

 private:
  std::string target_name_;
};
#endif

// Where no secure store exists: nothing is stored and saving fails with
// std::runtime_error "当前系统不支持安全保存 API Key". There is no plain-file
// fall-back on purpose.
class NullApiKeyStore : public ApiKeyStore {
 public:
  std::optional<std::string> load() override { return std::nullopt; }
  void save(const std::string& api_key) override;
  void remove() override {}
  std::string storage_label() override { return "无可用的安全存储"; }
};

// "VexorAI:{product_id}:DeepSeek".
std::string deepseek_credential_target(const std::string& product_id);

// The store on deepseek_credential_target: on Windows the Credential Manager;
// elsewhere the Secret Service where the environment names a session bus
// (decided without talking to it), else a NullApiKeyStore.
std::shared_ptr<ApiKeyStore> default_deepseek_api_key_store(const std::string& product_id);

}  // namespace corvanel
