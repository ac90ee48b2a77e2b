#include "platform/linux/program_module.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace corvanel {
namespace fs = std::filesystem;

void* find_module_entry(const char* file, const char* entry, std::string& error) {
  std::error_code ignored;
  fs::path self = fs::read_symlink("/proc/self/exe", ignored);
  for (const fs::path& folder : {self.parent_path(), fs::path(CORVANEL_BUILD_DIR) / "bin"}) {
    fs::path path = folder / file;
    if (!fs::exists(path, ignored)) continue;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    void* symbol = handle ? ::dlsym(handle, entry) : nullptr;
    if (!symbol) error = ::dlerror();
    return symbol;
  }
  error = std::string("未找到 ") + file;
  return nullptr;
}

}  // namespace corvanel
