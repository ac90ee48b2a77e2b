#include "platform/console.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

namespace corvanel {
namespace {

// A handle the parent passed on: a pipe, a file or a console.
bool usable(DWORD which) {
  HANDLE handle = ::GetStdHandle(which);
  return handle && handle != INVALID_HANDLE_VALUE && ::GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

// The console's screen as the standard handle `which`, as the C runtime's
// descriptor `fd` and beneath `stream`, stdout or stderr.
void use_console_for(DWORD which, int fd, std::FILE* stream) {
  HANDLE screen =
      ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (screen == INVALID_HANDLE_VALUE) return;
  ::SetStdHandle(which, screen);
  int opened = ::_open_osfhandle(reinterpret_cast<intptr_t>(screen), _O_TEXT);
  if (opened < 0) return;
  ::_dup2(opened, fd);
  ::_close(opened);
#ifndef _UCRT
  // A C runtime that found no handle at start may have left the stream
  // without a descriptor (Wine's does), and will not reopen it.
  if (::_fileno(stream) < 0) stream->_file = fd;
#endif
  std::setvbuf(stream, nullptr, _IONBF, 0);
}

}  // namespace

void attach_parent_console() {
  bool out = usable(STD_OUTPUT_HANDLE);
  bool err = usable(STD_ERROR_HANDLE);
  if (out && err) return;
  // Access denied: the process is attached to a console already.
  if (!::AttachConsole(ATTACH_PARENT_PROCESS) && ::GetLastError() != ERROR_ACCESS_DENIED) return;
  if (!out) use_console_for(STD_OUTPUT_HANDLE, 1, stdout);
  if (!err) use_console_for(STD_ERROR_HANDLE, 2, stderr);
}

}  // namespace corvanel
