/*
 * Finds message boxes by window class and caption and works them through their dialog controls;
 * both waits poll find_box, and the handle from wait_for_box is what box_text and click_button
 * take.
 */
#include "testing/message_boxes.h"

#include "core/wide_text.h"
#include "testing/subprocess.h"

namespace corvanel::testing {
namespace {

constexpr const wchar_t* kDialogClass = L"#32770";
constexpr int kMessageTextId = 0xFFFF;  // the static text of a message box

HWND find_box(const std::string& caption) {
  return ::FindWindowW(kDialogClass, to_wide(caption).c_str());
}

}  // namespace

HWND wait_for_box(const std::string& caption, std::chrono::milliseconds timeout) {
  HWND box = nullptr;
  // Each poll stores its lookup in box, so after a timeout the last failed lookup leaves it null.
  wait_until([&] { return (box = find_box(caption)) != nullptr; }, timeout);
  return box;
}

bool wait_until_box_gone(const std::string& caption, std::chrono::milliseconds timeout) {
  return wait_until([&] { return find_box(caption) == nullptr; }, timeout);
}

std::string box_text(HWND box) {
  // Room for 1023 characters and the terminator; longer text is cut.
  wchar_t text[1024] = L"";
  ::GetDlgItemTextW(box, kMessageTextId, text, 1024);
  return to_utf8(text);
}

bool click_button(HWND box, int button_id) {
  HWND button = ::GetDlgItem(box, button_id);
  if (!button) return false;
  ::SendMessageW(button, BM_CLICK, 0, 0);
  return true;
}

}  // namespace corvanel::testing
