/*
 * Hands heap-allocated jobs to GLib's default main context, which runs each once and then deletes
 * it, and tracks ownership of that context.
 */
#include "platform/gtk/gtk_thread.h"

#include <glib.h>

#include <future>

namespace corvanel {
namespace {

gboolean run_job(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_job(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void post_to_main_context(std::function<void()> job) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_job, new std::function<void()>(std::move(job)),
                  delete_job);
}

void run_on_main_context_and_wait(std::function<void()> job) {
  // The queued job holds its own share, so the promise outlives a waiter that returns while
  // set_value is still finishing.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  post_to_main_context([job = std::move(job), done] {
    job();
    done->set_value();
  });
  finished.wait();
}

MainContextAccess::MainContextAccess() {
  GMainContext* context = g_main_context_default();
  // An owner, such as a callback inside the loop, takes nothing more, so the destructor leaves its
  // ownership alone.
  if (g_main_context_is_owner(context)) {
    granted_ = true;
  } else if (g_main_context_acquire(context)) {
    granted_ = acquired_ = true;
  }
}

MainContextAccess::~MainContextAccess() {
  if (acquired_) g_main_context_release(g_main_context_default());
}

}  // namespace corvanel
