// The program's own shared modules (libcorvanel-*.so), found in the one
// folder the launcher names and loaded on demand. A module's one entry point
// answers the table of what it offers.
#pragma once

#include <filesystem>
#include <string>

namespace corvanel {

// The folder of the modules (Resources::module_dir). Called once at start-up,
// before any thread loads a module; until then no module is found.
void use_program_module_folder(const std::filesystem::path& folder);

template <typename Table>
struct LoadedModule {
  const Table* table = nullptr;  // nothing when the module cannot be loaded
  std::string error;             // why not
};

// The entry point `entry` of the module `file`, or null with the reason in
// `error`. A loaded module stays loaded until the process ends.
void* find_module_entry(const char* file, const char* entry, std::string& error);

// Loads `file` and asks its entry point, a function answering const Table*.
template <typename Table>
LoadedModule<Table> load_program_module(const char* file, const char* entry) {
  LoadedModule<Table> loaded;
  void* symbol = find_module_entry(file, entry, loaded.error);
  if (symbol) loaded.table = reinterpret_cast<const Table* (*)()>(symbol)();
  return loaded;
}

}  // namespace corvanel
