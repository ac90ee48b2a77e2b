// Message boxes on the Windows desktop, found and answered as a user would:
// by caption with FindWindowW, buttons pressed with BM_CLICK. Windows only;
// under Wine they need an X display (make test runs the Windows tests inside
// xvfb-run).
#pragma once

#include <windows.h>

#include <chrono>
#include <string>

namespace corvanel::testing {

// The message box of that caption once it is shown; null after `timeout`.
HWND wait_for_box(const std::string& caption, std::chrono::milliseconds timeout);

// True once no box of that caption is left, false after `timeout`.
bool wait_until_box_gone(const std::string& caption, std::chrono::milliseconds timeout);

// The box's message text.
std::string box_text(HWND box);

// Presses the box's button with that id (IDOK, IDYES, ...); false when the
// box has no such button.
bool click_button(HWND box, int button_id);

}  // namespace corvanel::testing
