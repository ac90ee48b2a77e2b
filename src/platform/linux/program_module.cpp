/*
 * Turns a file name and a symbol name into an address through dlopen and dlsym, looking only in
 * the folder stored beforehand, and reports a failure as null plus a text.
 */
#include "platform/linux/program_module.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace corvanel {
namespace fs = std::filesystem;

namespace {

// Written once at start-up, before any thread reads it.
fs::path& module_folder() {
  static fs::path folder;
  return folder;
}

}  // namespace

void use_program_module_folder(const fs::path& folder) {
  module_folder() = folder;
}

void* find_module_entry(const char* file, const char* entry, std::string& error) {
  std::error_code ignored;
  fs::path path = module_folder() / file;
  // An empty folder is refused because the joined path would then be the bare file name, which
  // dlopen looks up in the system's library search path.
  if (module_folder().empty() || !fs::exists(path, ignored)) {
    error = std::string("未找到 ") + file;
    return nullptr;
  }
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  void* symbol = handle ? ::dlsym(handle, entry) : nullptr;
  if (!symbol) error = ::dlerror();
  return symbol;
}

}  // namespace corvanel
