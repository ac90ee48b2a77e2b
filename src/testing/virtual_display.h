// Private X servers for tests that open real windows or start programs that do.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "testing/subprocess.h"

namespace corvanel::testing {

// Points the platform at the window module this build made; the window tests
// call it before their first window or box. Returns true.
bool use_built_window_module();

// Xvfb on a display number it picks itself (-displayfd), for the life of the
// object; DISPLAY points at it meanwhile.
class TestDisplay {
 public:
  // The one display of the test program, started on first use: GTK keeps its
  // first display to the end, so it must outlive every test. Null when Xvfb
  // is not installed.
  static TestDisplay* shared() {
    static std::unique_ptr<TestDisplay> display =
        installed() ? std::make_unique<TestDisplay>() : nullptr;
    return display.get();
  }

  static bool installed() {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
      if (!folder.empty() && ::access((folder + "/Xvfb").c_str(), X_OK) == 0) return true;
    }
    return false;
  }

  TestDisplay() {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      // The server goes with the test, also when the test crashes.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::close(ready[0]);
      std::string fd = std::to_string(ready[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten",
               "tcp", static_cast<char*>(nullptr));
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
    ::setenv("DISPLAY", name_.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
  }

  ~TestDisplay() { stop(); }
  TestDisplay(const TestDisplay&) = delete;
  TestDisplay& operator=(const TestDisplay&) = delete;

  const std::string& name() const { return name_; }

 private:
  // Xvfb writes the number once it accepts connections.
  static std::string read_display_number(int fd) {
    std::string number;
    pollfd wait{fd, POLLIN, 0};
    while (::poll(&wait, 1, 15000) == 1) {
      char c;
      if (::read(fd, &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    return number;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::string name_;
};

// A free display number with Xvfb running on it; nothing when Xvfb is
// missing. Stopped on destruction.
class VirtualDisplay {
 public:
  VirtualDisplay();
  ~VirtualDisplay();
  bool available() const { return process_ != nullptr; }
  std::string name() const { return ":" + std::to_string(number_); }

 private:
  int number_ = 0;
  std::unique_ptr<Subprocess> process_;
};

}  // namespace corvanel::testing
