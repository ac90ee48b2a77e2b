/*
 * Starts Xvfb on a display number without a lock file and takes it as ready once its socket
 * exists. A server that shows no socket within ten seconds is dropped and the next number tried;
 * the destructor stops the running one with SIGTERM.
 */
#include "testing/virtual_display.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>

namespace corvanel::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

VirtualDisplay::VirtualDisplay() {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
  // Process 1234 starts at 90 + 34 = 124, so parallel test programs rarely compete for one number.
  for (number_ = 90 + (::getpid() % 400); number_ < 1000; ++number_) {
    if (fs::exists("/tmp/.X" + std::to_string(number_) + "-lock")) continue;
    process_ = std::make_unique<Subprocess>(
        "/usr/bin/Xvfb",
        std::vector<std::string>{name(), "-screen", "0", "1400x900x24", "-nolisten", "tcp"});
    std::string socket = "/tmp/.X11-unix/X" + std::to_string(number_);
    if (wait_until([&] { return fs::exists(socket); }, 10s)) return;
    process_.reset();
  }
}

VirtualDisplay::~VirtualDisplay() {
  if (process_) {
    process_->signal(SIGTERM);
    process_->wait(5s);
  }
}

}  // namespace corvanel::testing
