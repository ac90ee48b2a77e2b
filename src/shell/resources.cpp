#include "shell/resources.h"

#include <system_error>

#include "server/kline_server.h"

namespace corvanel {
namespace fs = std::filesystem;

Resources locate_resources(const fs::path& executable) {
  fs::path packaged_root = executable.parent_path() / "resources";
  std::error_code error;
  if (fs::is_directory(packaged_root, error)) {
    return Resources{true,
                     packaged_root / "kline_web",
                     packaged_root / "kline_web" / kDeepSeekGuideFile,
                     packaged_root / "release_config.json",
                     packaged_root / "trend_data" / "trend-reference.json",
                     executable.parent_path()};
  }
  fs::path source = CORVANEL_SOURCE_DIR;
  fs::path build = CORVANEL_BUILD_DIR;
  return Resources{false,
                   build / "kline_web",
                   source / "web" / "guide" / kDeepSeekGuideFile,
                   source / "release_config.json",
                   source / "trend_data" / "trend-reference.json",
                   build / "bin"};
}

fs::path current_executable() {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : self;
}

}  // namespace corvanel
