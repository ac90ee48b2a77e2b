// Forwards the Secret Service calls to the libsecret module, loaded at the
// first call; without the module there is no service.
#include "platform/secret_service.h"

#include <sys/stat.h>

#include <cstdlib>

#include "platform/linux/program_module.h"

namespace corvanel {
namespace {

// Loaded once for the process, at the first call.
const SecretServiceModule* secret_service_module() {
  static const auto loaded =
      load_program_module<SecretServiceModule>(kSecretServiceModuleFile, kSecretServiceModuleEntry);
  return loaded.table;
}

}  // namespace

bool session_bus_configured() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime_dir || !*runtime_dir) return false;
  struct stat status;
  return ::stat((std::string(runtime_dir) + "/bus").c_str(), &status) == 0 &&
         S_ISSOCK(status.st_mode);
}

bool secret_service_present() {
  const SecretServiceModule* module = secret_service_module();
  return module && module->present();
}

SecretServiceReply secret_service_lookup(const std::string& target) {
  const SecretServiceModule* module = secret_service_module();
  return module ? module->lookup(target) : SecretServiceReply::no_service();
}

SecretServiceReply secret_service_store(const std::string& target, const std::string& secret) {
  const SecretServiceModule* module = secret_service_module();
  return module ? module->store(target, secret) : SecretServiceReply::no_service();
}

SecretServiceReply secret_service_clear(const std::string& target) {
  const SecretServiceModule* module = secret_service_module();
  return module ? module->clear(target) : SecretServiceReply::no_service();
}

}  // namespace corvanel
