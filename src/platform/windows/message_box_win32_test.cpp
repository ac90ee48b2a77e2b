// The real MessageBoxW, found on the desktop with FindWindowW and answered
// with BM_CLICK, as a user would. Needs an X display under Wine (make test
// runs the Windows tests inside xvfb-run).
#include "platform/message_box.h"

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/random.h"
#include "core/wide_text.h"

namespace corvanel {
namespace {
using namespace std::chrono_literals;

// The dialog box of that caption once it is shown; null after 15 s.
HWND wait_for_box(const std::string& caption) {
  std::wstring wide = to_wide(caption);
  for (auto end = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(50ms)) {
    if (HWND box = ::FindWindowW(L"#32770", wide.c_str())) return box;
  }
  return nullptr;
}

void click(HWND box, int button_id) {
  HWND button = ::GetDlgItem(box, button_id);
  ASSERT_NE(button, nullptr) << "no button " << button_id;
  ::SendMessageW(button, BM_CLICK, 0, 0);
}

class RealMessageBox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display: run under xvfb-run";
  }
  std::string caption_ = "Corvanel 测试 " + random_hex(4);
};

TEST_F(RealMessageBox, ErrorBoxShowsTheTextAndReturnsOnOk) {
  auto shown =
      std::async(std::launch::async, [&] { return show_error_box(caption_, "启动失败：测试"); });
  HWND box = wait_for_box(caption_);
  ASSERT_NE(box, nullptr);
  wchar_t text[256] = L"";
  ::GetDlgItemTextW(box, 0xFFFF, text, 256);  // the static text of a message box
  EXPECT_EQ(to_utf8(text), "启动失败：测试");
  click(box, IDOK);
  ASSERT_EQ(shown.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(shown.get());
}

TEST_F(RealMessageBox, ReminderAnswersYesAndNo) {
  for (auto [button, answer] : {std::pair{IDYES, true}, std::pair{IDNO, false}}) {
    auto asked = std::async(std::launch::async, [&] { return ask_yes_no(caption_, "是否前往？"); });
    HWND box = wait_for_box(caption_);
    ASSERT_NE(box, nullptr);
    click(box, button);
    ASSERT_EQ(asked.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(asked.get(), std::optional<bool>(answer));
    // The box is gone before the next one of the same caption.
    for (int i = 0; i < 100 && ::FindWindowW(L"#32770", to_wide(caption_).c_str()); ++i) {
      std::this_thread::sleep_for(20ms);
    }
  }
}

}  // namespace
}  // namespace corvanel
