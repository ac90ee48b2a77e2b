// The Secret Service calls through libsecret's password functions, and the
// module's one exported entry point. libsecret blocks the calling thread for
// each call (on a main context of its own), so request threads may call in
// at the same time.
#include <libsecret/secret.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/secret_service.h"

namespace corvanel::libsecret {
namespace {

constexpr const char* kServiceName = "org.freedesktop.secrets";
constexpr const char* kTargetAttribute = "target";

// The items of this program's credentials: one text attribute, the target.
const SecretSchema kCredentialSchema = {"VexorAI.Credential",
                                        SECRET_SCHEMA_NONE,
                                        {{kTargetAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};

struct GLibFree {
  void operator()(GError* error) const { g_error_free(error); }
  void operator()(gpointer object) const { g_object_unref(object); }
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Error = std::unique_ptr<GError, GLibFree>;
using Bus = std::unique_ptr<GDBusConnection, GLibFree>;
using Variant = std::unique_ptr<GVariant, GLibFree>;

// The process's one session-bus connection, which libsecret shares, or
// nothing when no bus answers. The bus going away must not end the program,
// as it would by default.
Bus session_bus() {
  Bus bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (bus) g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  return bus;
}

SecretServiceReply locked() {
  return SecretServiceReply::failed(SECRET_ERROR_IS_LOCKED, "密钥环已锁定");
}

SecretServiceReply reply_of(const GError& error) {
  if (g_error_matches(&error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(&error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    return SecretServiceReply::no_service();
  }
  if (g_error_matches(&error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) return locked();
  return SecretServiceReply::failed(error.code, error.message);
}

// After a lookup that found nothing or a clear: done when no item of
// `target` is left, else the items left are locked ones that libsecret
// skipped because they could not be unlocked.
SecretServiceReply absent_unless_locked(const std::string& target) {
  GError* raw = nullptr;
  GList* items = secret_password_search_sync(&kCredentialSchema, SECRET_SEARCH_ALL, nullptr, &raw,
                                             kTargetAttribute, target.c_str(), nullptr);
  Error error(raw);
  if (error) return reply_of(*error);
  bool left = items != nullptr;
  g_list_free_full(items, g_object_unref);
  return left ? locked() : SecretServiceReply::done();
}

// The bus daemon's reply of `type` to `method`, or nothing when it fails.
Variant ask_bus_daemon(GDBusConnection* bus, const char* method, GVariant* parameters,
                       const char* type) {
  return Variant(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
      parameters, G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
}

bool service_has_owner(GDBusConnection* bus) {
  Variant reply = ask_bus_daemon(bus, "NameHasOwner", g_variant_new("(s)", kServiceName), "(b)");
  gboolean owned = FALSE;
  if (reply) g_variant_get(reply.get(), "(b)", &owned);
  return owned;
}

bool service_is_activatable(GDBusConnection* bus) {
  Variant reply = ask_bus_daemon(bus, "ListActivatableNames", nullptr, "(as)");
  if (!reply) return false;
  Variant names(g_variant_get_child_value(reply.get(), 0));
  gsize count = 0;
  const gchar** strv = g_variant_get_strv(names.get(), &count);
  bool found = false;
  for (gsize i = 0; i < count && !found; ++i) found = std::string_view(strv[i]) == kServiceName;
  g_free(strv);
  return found;
}

}  // namespace

bool present() {
  Bus bus = session_bus();
  return bus && (service_has_owner(bus.get()) || service_is_activatable(bus.get()));
}

SecretServiceReply lookup(const std::string& target) {
  if (!session_bus()) return SecretServiceReply::no_service();
  GError* raw = nullptr;
  gchar* password = secret_password_lookup_sync(&kCredentialSchema, nullptr, &raw, kTargetAttribute,
                                                target.c_str(), nullptr);
  Error error(raw);
  if (error) return reply_of(*error);
  if (!password) return absent_unless_locked(target);
  SecretServiceReply reply = SecretServiceReply::done(std::string(password));
  secret_password_free(password);
  return reply;
}

SecretServiceReply store(const std::string& target, const std::string& secret) {
  if (!session_bus()) return SecretServiceReply::no_service();
  GError* raw = nullptr;
  secret_password_store_sync(&kCredentialSchema, SECRET_COLLECTION_DEFAULT, target.c_str(),
                             secret.c_str(), nullptr, &raw, kTargetAttribute, target.c_str(),
                             nullptr);
  Error error(raw);
  return error ? reply_of(*error) : SecretServiceReply::done();
}

SecretServiceReply clear(const std::string& target) {
  if (!session_bus()) return SecretServiceReply::no_service();
  GError* raw = nullptr;
  secret_password_clear_sync(&kCredentialSchema, nullptr, &raw, kTargetAttribute, target.c_str(),
                             nullptr);
  Error error(raw);
  return error ? reply_of(*error) : absent_unless_locked(target);
}

}  // namespace corvanel::libsecret

extern "C" __attribute__((visibility("default"))) const corvanel::SecretServiceModule*
corvanel_secret_service_module() {
  static const corvanel::SecretServiceModule module{
      &corvanel::libsecret::present, &corvanel::libsecret::lookup, &corvanel::libsecret::store,
      &corvanel::libsecret::clear};
  return &module;
}
