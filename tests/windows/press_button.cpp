// press_button CAPTION BUTTON_ID SECONDS: waits up to SECONDS for a message
// box of that caption, prints its text as one line, presses the button
// (1 is OK, 2 Cancel, 6 Yes, 7 No) and exits 0; exits 1 when no box came.
// For the host's scripts, which answer boxes as a user would.
#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "core/wide_text.h"
#include "testing/message_boxes.h"

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argc != 4) {
    std::fprintf(stderr, "usage: press_button CAPTION BUTTON_ID SECONDS\n");
    return 2;
  }
  std::string caption = corvanel::to_utf8(argv[1]);
  int button = std::stoi(corvanel::to_utf8(argv[2]));
  auto timeout = std::chrono::seconds(std::stoi(corvanel::to_utf8(argv[3])));
  ::LocalFree(argv);
  HWND box = corvanel::testing::wait_for_box(caption, timeout);
  if (!box) return 1;
  std::string line = corvanel::testing::box_text(box) + "\n";
  for (char& c : line) {
    if (c == '\n' && &c != &line.back()) c = ' ';
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return corvanel::testing::click_button(box, button) ? 0 : 1;
}
