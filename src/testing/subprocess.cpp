/*
 * Locates the built programs from paths fixed at compile time and supplies the polling wait that
 * other test helpers build on.
 */
#include "testing/subprocess.h"

#include <thread>

namespace corvanel::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path build_dir() {
  return CORVANEL_BUILD_DIR;
}

fs::path program_path() {
#ifdef _WIN32
  return build_dir() / "bin" / "corvanel.exe";
#else
  return build_dir() / "bin" / "corvanel";
#endif
}

fs::path sample_cloud_path() {
#ifdef _WIN32
  return CORVANEL_HOST_SAMPLE_CLOUD;
#else
  return build_dir() / "bin" / "corvanel-sample-cloud";
#endif
}

bool wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(25ms);
  }
  // One last check catches a change during the final sleep, and gives a zero timeout its single
  // test.
  return predicate();
}

}  // namespace corvanel::testing
