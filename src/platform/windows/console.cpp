#include "platform/console.h"

#include <windows.h>

#include <cstdio>

namespace corvanel {
namespace {

// A handle the parent passed on: a pipe, a file or a console.
bool usable(DWORD which) {
  HANDLE handle = ::GetStdHandle(which);
  return handle && handle != INVALID_HANDLE_VALUE && ::GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

}  // namespace

void attach_parent_console() {
  bool out = usable(STD_OUTPUT_HANDLE);
  bool err = usable(STD_ERROR_HANDLE);
  if (out && err) return;
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
  // The C runtime opened no stream on a missing handle: open the console's.
  if (!out && std::freopen("CONOUT$", "w", stdout)) std::setvbuf(stdout, nullptr, _IOLBF, 4096);
  if (!err && std::freopen("CONOUT$", "w", stderr)) std::setvbuf(stderr, nullptr, _IONBF, 0);
}

}  // namespace corvanel
