/*
 * Opens real GTK message boxes on a virtual display and checks what they show and what the calls
 * return. A timer on the default main context plays the user: it waits for a visible dialog,
 * copies its title, text, type and button labels, then sends a response. The timer has to be armed
 * before the box is opened, since the call blocks until the box is dismissed. The box is opened
 * either on the test thread itself or on a second thread while the test thread runs a main loop.
 */
#include "platform/message_box.h"

#include <gtk/gtk.h>
#include <stdlib.h>

#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/virtual_display.h"

namespace corvanel {
namespace {

using testing::VirtualDisplay;

// Every test here loads the window module this build made.
[[maybe_unused]] const bool kBuiltModule = testing::use_built_window_module();

TEST(MessageBoxDeathTest, WithoutADisplayTheTextGoesToStandardError) {
  // This style runs the test binary afresh for the child, so the child does not inherit a toolkit
  // that is already initialised in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 7 only when both calls report that no box was shown; a shown box or an
  // answer gives 1.
  EXPECT_EXIT(
      {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        bool shown = show_error_box("Corvanel", "启动失败：端口被占用");
        bool answered = ask_yes_no("发现新版本", "是否前往官网下载新版？").has_value();
        std::exit(shown || answered ? 1 : 7);
      },
      ::testing::ExitedWithCode(7), "启动失败：端口被占用");
}

// What a box showed, read back from the dialog itself.
struct Shown {
  std::string title;
  std::string text;
  GtkMessageType type = GTK_MESSAGE_OTHER;
  std::string yes_label;
  std::string no_label;
  std::string ok_label;
};

// Gives an empty string when the dialog has no button for `response`, so a test can also check
// that a button is absent.
std::string label_of(GtkDialog* dialog, int response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, response);
  const char* label = button ? gtk_button_get_label(GTK_BUTTON(button)) : nullptr;
  return label ? label : "";
}

GtkDialog* find_message_dialog() {
  GList* windows = gtk_window_list_toplevels();
  GtkDialog* found = nullptr;
  for (GList* item = windows; item; item = item->next) {
    if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
      found = GTK_DIALOG(item->data);
    }
  }
  // Only the list belongs to the caller; the windows in it stay with GTK.
  g_list_free(windows);
  return found;
}

// Answers the next message box with `response` once it is on screen, on the
// default main context, and records what it showed.
struct Answerer {
  explicit Answerer(int answer) : response(answer) {}
  int response;
  Shown shown;
  bool answered = false;

  // The timer holds a bare pointer to this object and ends only after it has answered a dialog, so
  // the object must outlive it.
  void arm() { g_timeout_add(50, &Answerer::poll, this); }

  static gboolean poll(gpointer data) {
    auto* self = static_cast<Answerer*>(data);
    GtkDialog* dialog = find_message_dialog();
    if (!dialog) return G_SOURCE_CONTINUE;
    gchar* text = nullptr;
    // g_object_get hands out a copy of the text, which is why it is freed below.
    g_object_get(dialog, "text", &text, "message-type", &self->shown.type, nullptr);
    self->shown.text = text ? text : "";
    g_free(text);
    self->shown.title = gtk_window_get_title(GTK_WINDOW(dialog));
    self->shown.yes_label = label_of(dialog, GTK_RESPONSE_YES);
    self->shown.no_label = label_of(dialog, GTK_RESPONSE_NO);
    self->shown.ok_label = label_of(dialog, GTK_RESPONSE_OK);
    self->answered = true;
    // Comes last because the response can end the dialog and wake the thread that waits for the
    // answer.
    gtk_dialog_response(dialog, self->response);
    return G_SOURCE_REMOVE;
  }
};

class MessageBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!VirtualDisplay::shared()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  // Runs the window loop on this thread while `ask` runs on another one, as
  // the update reminder does, and returns its result.
  template <typename Result>
  Result while_loop_runs(std::function<Result()> ask) {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::promise<Result> result;
    std::thread asker([&] {
      result.set_value(ask());
      // Quits from an idle callback, which only a running loop dispatches. If `ask` finished
      // before g_main_loop_run began, a direct quit would be lost and the loop would never end.
      g_idle_add(
          [](gpointer data) {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
          },
          loop);
    });
    g_main_loop_run(loop);
    asker.join();
    g_main_loop_unref(loop);
    return result.get_future().get();
  }
};

struct YesNoCase {
  int response;
  bool expected;
};

class AskYesNoTest : public MessageBoxTest, public ::testing::WithParamInterface<YesNoCase> {};

TEST_P(AskYesNoTest, AnswersFromAnotherThreadWhileTheLoopRuns) {
  Answerer answerer{GetParam().response};
  answerer.arm();
  std::optional<bool> answer = while_loop_runs<std::optional<bool>>([] {
    return ask_yes_no("发现新版本", "Corvanel 0.1.30 已发布。\n\n是否前往官网下载新版？");
  });
  ASSERT_TRUE(answerer.answered);
  EXPECT_EQ(answer, std::optional<bool>(GetParam().expected));
  EXPECT_EQ(answerer.shown.title, "发现新版本");
  EXPECT_EQ(answerer.shown.text, "Corvanel 0.1.30 已发布。\n\n是否前往官网下载新版？");
  EXPECT_EQ(answerer.shown.type, GTK_MESSAGE_INFO);
  EXPECT_EQ(answerer.shown.yes_label, "是");
  EXPECT_EQ(answerer.shown.no_label, "否");
}

// Closing the box counts as No, so the delete event expects false and not an empty optional.
INSTANTIATE_TEST_SUITE_P(Answers, AskYesNoTest,
                         ::testing::Values(YesNoCase{GTK_RESPONSE_YES, true},
                                           YesNoCase{GTK_RESPONSE_NO, false},
                                           YesNoCase{GTK_RESPONSE_DELETE_EVENT, false}));

TEST_F(MessageBoxTest, ErrorBoxShowsBeforeAnyLoopRuns) {
  Answerer answerer{GTK_RESPONSE_OK};
  answerer.arm();
  // No loop runs on this thread, so the poll timer fires only if the box itself drives the default
  // main context while it waits.
  EXPECT_TRUE(show_error_box("Corvanel", "启动失败：未找到 K 线网页资源目录：/x"));
  ASSERT_TRUE(answerer.answered);
  EXPECT_EQ(answerer.shown.title, "Corvanel");
  EXPECT_EQ(answerer.shown.text, "启动失败：未找到 K 线网页资源目录：/x");
  EXPECT_EQ(answerer.shown.type, GTK_MESSAGE_ERROR);
  EXPECT_EQ(answerer.shown.ok_label, "确定");
  EXPECT_EQ(answerer.shown.yes_label, "");
}

TEST_F(MessageBoxTest, ErrorBoxFromAnotherThreadWhileTheLoopRuns) {
  Answerer answerer{GTK_RESPONSE_OK};
  answerer.arm();
  EXPECT_TRUE(while_loop_runs<bool>([] { return show_error_box("Corvanel", "窗口出错"); }));
  EXPECT_TRUE(answerer.answered);
  EXPECT_EQ(answerer.shown.text, "窗口出错");
}

}  // namespace
}  // namespace corvanel
