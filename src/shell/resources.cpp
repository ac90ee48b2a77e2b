/*
 * Picks one of two sets of paths by a single probe for a folder beside the executable;
 * current_executable can supply the path that the probe starts from.
 */
#include "shell/resources.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <system_error>

#include "core/files.h"
#include "server/kline_server.h"

namespace corvanel {
namespace fs = std::filesystem;

Resources locate_resources(const fs::path& executable) {
  fs::path packaged_root = executable.parent_path() / "resources";
  // The overload with an error code does not throw: a folder that is missing and one that cannot
  // be examined both count as a development run.
  std::error_code error;
  if (fs::is_directory(packaged_root, error)) {
    return Resources{true,
                     packaged_root / "kline_web",
                     packaged_root / "kline_web" / utf8_path(kDeepSeekGuideFile),
                     packaged_root / "release_config.json",
                     packaged_root / "trend_data" / "trend-reference.json",
                     executable.parent_path()};
  }
  fs::path source = CORVANEL_SOURCE_DIR;
  fs::path build = CORVANEL_BUILD_DIR;
  return Resources{false,
                   build / "kline_web",
                   source / "web" / "guide" / utf8_path(kDeepSeekGuideFile),
                   source / "release_config.json",
                   fs::path(CORVANEL_TREND_DATA_DIR) / "trend-reference.json",
                   build / "bin"};
}

fs::path current_executable() {
#ifdef _WIN32
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return fs::path();
    // A result equal to the buffer's size means the path was cut off, so only a smaller one is
    // taken; otherwise the buffer doubles, 260 to 520 and so on.
    if (n < path.size()) return fs::path(path.substr(0, n));
    path.resize(path.size() * 2);
  }
#else
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : self;
#endif
}

}  // namespace corvanel
