// The real MessageBoxW, found on the desktop with FindWindowW and answered
// with BM_CLICK, as a user would. Needs an X display under Wine (make test
// runs the Windows tests inside xvfb-run).
#include "platform/message_box.h"

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

#include "core/random.h"
#include "testing/message_boxes.h"

namespace corvanel {
namespace {
using namespace std::chrono_literals;
using testing::box_text;
using testing::click_button;
using testing::wait_for_box;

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
  HWND box = wait_for_box(caption_, 15s);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box_text(box), "启动失败：测试");
  ASSERT_TRUE(click_button(box, IDOK));
  ASSERT_EQ(shown.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(shown.get());
}

TEST_F(RealMessageBox, ReminderAnswersYesAndNo) {
  for (auto [button, answer] : {std::pair{IDYES, true}, std::pair{IDNO, false}}) {
    auto asked = std::async(std::launch::async, [&] { return ask_yes_no(caption_, "是否前往？"); });
    HWND box = wait_for_box(caption_, 15s);
    ASSERT_NE(box, nullptr);
    ASSERT_TRUE(click_button(box, button));
    ASSERT_EQ(asked.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(asked.get(), std::optional<bool>(answer));
    // The box is gone before the next one of the same caption.
    EXPECT_TRUE(testing::wait_until_box_gone(caption_, 2s));
  }
}

}  // namespace
}  // namespace corvanel
