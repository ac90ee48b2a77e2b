// The desktop's Secret Service (org.freedesktop.secrets on the session bus),
// where the key store keeps one password item per target name: the item's
// label is the target name and so is its one attribute, "target". The calls
// go through libsecret, which lives with GLib in a module of its own,
// libcorvanel-secret-service.so, loaded at the first call: linked into the
// program it would lengthen every start, also those that never touch a key.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace corvanel {

// How one call ended.
struct SecretServiceReply {
  enum class Outcome {
    kDone,
    // No session bus answers, nothing owns or can start the service there, or
    // the module cannot be loaded.
    kNoService,
    // The service refused or failed; the platform's code and text say why.
    kFailed,
  };
  Outcome outcome = Outcome::kDone;
  std::optional<std::string> secret;  // a lookup's password, when one is stored
  int error_code = 0;
  std::string error_text;

  static SecretServiceReply done(std::optional<std::string> secret = std::nullopt) {
    return {Outcome::kDone, std::move(secret), 0, ""};
  }
  static SecretServiceReply no_service() { return {Outcome::kNoService, std::nullopt, 0, ""}; }
  static SecretServiceReply failed(int code, std::string text) {
    return {Outcome::kFailed, std::nullopt, code, std::move(text)};
  }
};

// Whether the environment names a session bus: DBUS_SESSION_BUS_ADDRESS is
// set, or the user's bus socket $XDG_RUNTIME_DIR/bus exists. Reads the
// environment and one file's status; talks to no bus.
bool session_bus_configured();

// Whether the service runs on the session bus or the bus can start it.
bool secret_service_present();
// The password of the item of `target`. An item in a locked collection that
// stays locked is a failure, not an absent item.
SecretServiceReply secret_service_lookup(const std::string& target);
// Creates the item of `target` in the default collection, or replaces its
// password.
SecretServiceReply secret_service_store(const std::string& target, const std::string& secret);
// Deletes the item of `target`; deleting an absent item is done too.
SecretServiceReply secret_service_clear(const std::string& target);

// What the module offers: the four calls above.
struct SecretServiceModule {
  bool (*present)();
  SecretServiceReply (*lookup)(const std::string& target);
  SecretServiceReply (*store)(const std::string& target, const std::string& secret);
  SecretServiceReply (*clear)(const std::string& target);
};

inline constexpr const char* kSecretServiceModuleFile = "libcorvanel-secret-service.so";
inline constexpr const char* kSecretServiceModuleEntry = "corvanel_secret_service_module";

// The module's implementations, for the module itself.
namespace libsecret {
bool present();
SecretServiceReply lookup(const std::string& target);
SecretServiceReply store(const std::string& target, const std::string& secret);
SecretServiceReply clear(const std::string& target);
}  // namespace libsecret

}  // namespace corvanel
