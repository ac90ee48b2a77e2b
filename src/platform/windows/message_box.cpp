#include "platform/message_box.h"

#include <windows.h>

#include <cstdio>

#include "core/wide_text.h"

namespace corvanel {
namespace {

// MessageBoxW blocks only the calling thread and has no owner window, so it
// can be called from any thread, with or without the window loop running. An
// answer of 0 or less means no box was shown (a host without a desktop
// answers -1).
int show_box(const std::string& caption, const std::string& text, UINT style) {
  std::wstring wide_caption = to_wide(caption);
  std::wstring wide_text = to_wide(text);
  return MessageBoxW(nullptr, wide_text.c_str(), wide_caption.c_str(), style);
}

}  // namespace

bool show_error_box(const std::string& caption, const std::string& text) {
  // 16: MB_ICONERROR with the single OK button of MB_OK.
  if (show_box(caption, text, MB_OK | MB_ICONERROR) > 0) return true;
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  return false;
}

std::optional<bool> ask_yes_no(const std::string& caption, const std::string& text) {
  // 65604: MB_YESNO | MB_ICONINFORMATION | MB_SETFOREGROUND.
  int answer = show_box(caption, text, MB_YESNO | MB_ICONINFORMATION | MB_SETFOREGROUND);
  if (answer <= 0) return std::nullopt;
  return answer == IDYES;
}

}  // namespace corvanel
