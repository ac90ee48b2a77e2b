#include "testing/virtual_display.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "platform/window_module.h"
#include "testing/subprocess.h"

namespace corvanel::testing {
namespace {

// Xvfb writes the number once it accepts connections.
std::string read_display_number(int fd) {
  std::string number;
  pollfd wait{fd, POLLIN, 0};
  while (::poll(&wait, 1, 15000) == 1) {
    char c;
    if (::read(fd, &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  return number;
}

}  // namespace

bool use_built_window_module() {
  use_window_module_folder(build_dir() / "bin");
  return true;
}

bool VirtualDisplay::installed() {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (!folder.empty() && ::access((folder + "/Xvfb").c_str(), X_OK) == 0) return true;
  }
  return false;
}

VirtualDisplay* VirtualDisplay::shared() {
  static std::unique_ptr<VirtualDisplay> display = [] {
    if (!installed()) return std::unique_ptr<VirtualDisplay>();
    auto started = std::make_unique<VirtualDisplay>();
    ::setenv("DISPLAY", started->name().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    return started;
  }();
  return display.get();
}

VirtualDisplay::VirtualDisplay() {
  int ready[2];
  if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ == 0) {
    // The server goes with the test, also when the test crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::close(ready[0]);
    std::string fd = std::to_string(ready[1]);
    // -noreset: a test closes its last window and opens the next one; a
    // server that reset on the last client's going would refuse that one.
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten",
             "tcp", "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  std::string number = read_display_number(ready[0]);
  ::close(ready[0]);
  if (number.empty()) {
    stop();
    throw std::runtime_error("Xvfb did not start");
  }
  name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() {
  stop();
}

void VirtualDisplay::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace corvanel::testing
