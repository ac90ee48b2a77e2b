// Private X servers for tests that open real windows or start programs that do.
#pragma once

#include <sys/types.h>

#include <string>

namespace corvanel::testing {

// Points the platform at the window module this build made; the window tests
// call it before their first window or box. Returns true.
bool use_built_window_module();

// Xvfb on a display number it picks itself (-displayfd), for the life of the
// object. Throws std::runtime_error when it does not start.
class VirtualDisplay {
 public:
  // Whether Xvfb is on the PATH.
  static bool installed();

  // The one display of the test program, started on first use and made the
  // process's DISPLAY: GTK keeps its first display to the end, so it must
  // outlive every test. Null when Xvfb is not installed.
  static VirtualDisplay* shared();

  VirtualDisplay();
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // ":{number}", for DISPLAY.
  const std::string& name() const { return name_; }

 private:
  void stop();

  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace corvanel::testing
