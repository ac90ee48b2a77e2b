#include "platform/message_box.h"
#include "platform/window_module.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <future>
#include <memory>

#include "platform/gtk/gtk_thread.h"

namespace corvanel {
namespace {

struct BoxRequest {
  GtkMessageType type;
  bool yes_no;
  std::string caption;
  std::string text;
};

GtkWidget* make_dialog(const BoxRequest& request) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, request.type,
                                             GTK_BUTTONS_NONE, "%s", request.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), request.caption.c_str());
  if (request.yes_no) {
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "是", GTK_RESPONSE_YES, "否", GTK_RESPONSE_NO,
                           nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
  } else {
    gtk_dialog_add_button(GTK_DIALOG(dialog), "确定", GTK_RESPONSE_OK);
  }
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  return dialog;
}

using Answer = std::promise<int>;

void on_response(GtkDialog* dialog, int response, gpointer data) {
  auto* answer = static_cast<std::shared_ptr<Answer>*>(data);
  if (*answer) {
    (*answer)->set_value(response);
    answer->reset();
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void delete_answer(gpointer data, GClosure*) {
  delete static_cast<std::shared_ptr<Answer>*>(data);
}

// Shows the box without a nested loop, so the window loop that runs it keeps
// serving the window while the box waits for its answer.
void show_box_async(const BoxRequest& request, std::shared_ptr<Answer> answer) {
  GtkWidget* dialog = make_dialog(request);
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_response),
                        new std::shared_ptr<Answer>(std::move(answer)), delete_answer,
                        GConnectFlags{});
  gtk_window_present(GTK_WINDOW(dialog));
}

std::optional<int> show_box(const BoxRequest& request) {
  {
    // Nobody else runs GTK now (start-up, or a call from inside the loop):
    // run the box right here. Taking a free context from a worker thread
    // happens only before the loop starts or after it ended.
    MainContextAccess access;
    if (access.granted()) {
      if (!gtk_init_check(nullptr, nullptr)) return std::nullopt;
      GtkWidget* dialog = make_dialog(request);
      int response = gtk_dialog_run(GTK_DIALOG(dialog));
      gtk_widget_destroy(dialog);
      return response;
    }
  }
  // The window loop runs on another thread, so GTK is up: ask it.
  auto answer = std::make_shared<Answer>();
  std::future<int> response = answer->get_future();
  post_to_main_context([request, answer] { show_box_async(request, answer); });
  return response.get();
}

}  // namespace

bool gtk::show_error_box(const std::string& caption, const std::string& text) {
  if (show_box({GTK_MESSAGE_ERROR, false, caption, text})) return true;
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  return false;
}

std::optional<bool> gtk::ask_yes_no(const std::string& caption, const std::string& text) {
  std::optional<int> response = show_box({GTK_MESSAGE_INFO, true, caption, text});
  if (!response) return std::nullopt;
  return *response == GTK_RESPONSE_YES;
}

}  // namespace corvanel
