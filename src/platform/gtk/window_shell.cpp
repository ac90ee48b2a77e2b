/*
 * Opens one GTK window around a WebKit web view and carries calls from the page to a handler
 * supplied by the caller. Bridge messages arrive on the main thread, are answered one by one on a
 * worker thread, and go back as replies posted to the main context. The signal handlers, the
 * window object and its queued operations meet in one shared WindowState, whose window pointer
 * turns null when the window is destroyed. Settings have to be applied before the window is
 * created, and the loop runs after that. Teardown stops the worker first and then drains the
 * replies it had already posted.
 */
#include "platform/window_shell.h"
#include "platform/window_module.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/gtk/gtk_thread.h"

namespace corvanel {
namespace {

// Both names also appear as literals in the signal details that make_view connects to, so a change
// here needs the same change there.
constexpr const char* kBridgeHandler = "corvanel";
constexpr const char* kDragHandler = "corvanelWindowDrag";

// Posts to the drag handler when the primary button goes down on the drag
// region, so that the window starts moving from the press the window saw.
// The second press of a double click is left to the page.
constexpr const char* kDragScript = R"JS((() => {
  const selector = %SELECTOR%;
  const fromChildren = %CHILDREN%;
  const controls =
      'button, input, select, textarea, option, a[href], [contenteditable=""], [contenteditable="true"]';
  document.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || event.detail > 1) return;
    let target = event.target;
    if (!(target instanceof Element)) target = target && target.parentElement;
    if (!target) return;
    const region = fromChildren ? target.closest(selector) : (target.matches(selector) ? target : null);
    if (!region) return;
    const control = target.closest(controls);
    if (control && region.contains(control)) return;
    window.webkit.messageHandlers.%HANDLER%.postMessage({});
  }, true);
})();)JS";

// The search resumes behind the inserted text, so a replacement that itself contains `from` is not
// replaced again and the loop ends.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

std::string drag_script(const ShellSettings& settings, bool drag_anywhere) {
  std::string script = kDragScript;
  // With "*" and fromChildren true, closest() matches the pressed element itself, so the page
  // needs no marked drag region.
  std::string selector = drag_anywhere ? "*" : settings.drag_region_selector;
  // Writing the selector as JSON gives a quoted and escaped JavaScript literal: [data-role="bar"]
  // becomes "[data-role=\"bar\"]", which keeps its inner quotes from ending the string.
  replace_all(script, "%SELECTOR%", write_json(Json(selector), JsonStyle::kCompact));
  replace_all(script, "%CHILDREN%",
              settings.drag_from_children || drag_anywhere ? "true" : "false");
  replace_all(script, "%HANDLER%", kDragHandler);
  return script;
}

// What the main thread knows of the window. Queued operations hold it, so
// it outlives a window that closes before they run.
struct WindowState {
  std::thread::id main_thread;
  // Null until create_window has built the widgets.
  GtkWidget* window = nullptr;  // main thread only; null once destroyed
  WebKitWebView* view = nullptr;
  // Atomic because apply reads it on whichever thread calls, while on_destroy sets it on the main
  // thread.
  std::atomic<bool> closed{false};
  std::vector<std::function<void()>> closed_callbacks;
  bool inspection = false;
  bool open_devtools = false;
  // Keeps the automatic opening to once per window, so a reload does not bring the inspector back.
  bool devtools_opened = false;
  // The last primary-button press on the web view, where a move starts.
  bool pressed = false;
  double press_x_root = 0;
  double press_y_root = 0;
  // The time of the press event itself, which GTK wants together with the position when a move
  // begins.
  guint32 press_time = GDK_CURRENT_TIME;
};

// Each operation goes through apply, which makes these methods callable from other threads as well
// as the main one.
class GtkDesktopWindow : public DesktopWindow {
 public:
  explicit GtkDesktopWindow(std::shared_ptr<WindowState> state) : state_(std::move(state)) {}
  void minimize() override { apply(gtk_window_iconify); }
  void maximize() override { apply(gtk_window_maximize); }
  void restore() override {
    // Undoes both states, so a window that was maximised and then minimised comes back at its
    // normal size.
    apply([](GtkWindow* window) {
      gtk_window_deiconify(window);
      gtk_window_unmaximize(window);
    });
  }
  void close() override {
    // Destroying the widget emits "destroy", so on_destroy runs the closed callbacks and ends the
    // loop from within this call.
    apply([](GtkWindow* window) { gtk_widget_destroy(GTK_WIDGET(window)); });
  }
  // The window closing ends the program here, so there is always one to raise.
  void present() override { apply(gtk_window_present); }

 private:
  // Runs the operation at once on the main thread and queues it from any other. The early test of
  // closed is just a shortcut: the window can still go away before a queued operation runs, so the
  // window pointer is tested again on the main thread.
  void apply(void (*operation)(GtkWindow*)) {
    if (state_->closed) return;
    if (std::this_thread::get_id() == state_->main_thread) {
      if (state_->window) operation(GTK_WINDOW(state_->window));
      return;
    }
    post_to_main_context([state = state_, operation] {
      if (state->window) operation(GTK_WINDOW(state->window));
    });
  }

  std::shared_ptr<WindowState> state_;
};

// A bridge call waiting for its answer. It holds a reference to the reply
// and to the script context the answer is made in; both are touched only on
// the main thread.
struct PendingCall {
  std::string method;
  Json params;
  // Copying a PendingCall copies this pointer and the context without taking new references.
  // However many copies exist, one pair of references belongs to the call and is given back once.
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
};

// When error is set the page's Promise is rejected with that text and result is ignored.
struct Outcome {
  Json result;
  std::optional<std::string> error;
};

// Runs once for each submitted call: in send_reply when it is answered, or in the worker's
// destructor when it is dropped.
void release(const PendingCall& call) {
  webkit_script_message_reply_unref(call.reply);
  g_object_unref(call.context);
}

void send_reply(const PendingCall& call, const Outcome& outcome) {
  if (outcome.error) {
    webkit_script_message_reply_return_error_message(call.reply, outcome.error->c_str());
  } else {
    std::string text = write_json(outcome.result, JsonStyle::kCompact);
    // The value has to be made in the context the message came from. The reference held here is
    // dropped once the reply has been given the value.
    JSCValue* value = jsc_value_new_from_json(call.context, text.c_str());
    webkit_script_message_reply_return_value(call.reply, value);
    g_object_unref(value);
  }
  release(call);
}

// Answers bridge calls one at a time on a thread of its own, in the order
// they came, so that a slow call (the diagnostic bundle) never stalls the
// window and two calls never race each other.
class BridgeWorker {
 public:
  BridgeWorker(BridgeHandler handler, std::shared_ptr<std::atomic<int>> unsent)
      : handler_(std::move(handler)), unsent_(std::move(unsent)), thread_([this] { serve(); }) {}

  // Main thread. Calls still queued are dropped; their Promises settle with
  // undefined.
  ~BridgeWorker() {
    {
      // Setting the flag under the mutex keeps serve from missing the wake-up between testing its
      // condition and going to sleep.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    // Waits for a handler call in progress to finish. After the join no other thread takes from
    // the queue, so the loop below reads it without the lock.
    thread_.join();
    for (const PendingCall& call : queue_) {
      release(call);
      --*unsent_;
    }
  }

  void submit(PendingCall call) {
    // Counted before the call is queued, so the decrement after its reply cannot come first and
    // push the count below zero.
    ++*unsent_;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(call));
    }
    wake_.notify_one();
  }

 private:
  void serve() {
    for (;;) {
      PendingCall call;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // Tested before the queue is looked at, so stopping leaves the waiting calls to the
        // destructor instead of answering them.
        if (stopping_) return;
        call = std::move(queue_.front());
        queue_.pop_front();
      }
      // The handler runs without the mutex, so submit on the main thread does not wait for a slow
      // call.
      Outcome outcome = answer(call.method, call.params);
      // Captures copies and the shared counter but not `this`, because the job may run after the
      // worker has been destroyed.
      post_to_main_context([call, outcome, unsent = unsent_] {
        send_reply(call, outcome);
        --*unsent;
      });
    }
  }

  // Turns an exception from the handler into an error reply, so one failed call does not end the
  // thread that serves the next.
  Outcome answer(const std::string& method, const Json& params) {
    try {
      return {handler_(method, params), std::nullopt};
    } catch (const std::exception& error) {
      return {nullptr, std::string(error.what())};
    }
  }

  BridgeHandler handler_;
  // Calls submitted but not yet replied to or dropped. It is shared with the shell, which waits on
  // it after the worker is gone.
  std::shared_ptr<std::atomic<int>> unsent_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<PendingCall> queue_;
  bool stopping_ = false;
  // Declared last because members are initialised in this order: serve starts at once and uses the
  // mutex, the queue and the flag above.
  std::thread thread_;
};

// The method and params of a bridge message {method: "...", params: ...},
// or nothing when it names no method.
std::optional<std::pair<std::string, Json>> call_of(JSCValue* message) {
  char* text = jsc_value_to_json(message, 0);
  if (!text) return std::nullopt;
  std::optional<Json> value = parse_json(text);
  g_free(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto method = value->find("method");
  if (method == value->end() || !method->is_string()) return std::nullopt;
  auto params = value->find("params");
  // Missing params become a JSON null: {method: "a"} yields the pair "a" and null.
  return std::pair{method->get<std::string>(), params == value->end() ? Json() : *params};
}

// Queues the call and returns TRUE, which tells WebKit that the reply is being handled here, even
// though it is sent later.
gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
  std::optional<std::pair<std::string, Json>> call = call_of(message);
  if (!call) {
    webkit_script_message_reply_return_error_message(reply, "窗口桥接消息缺少方法名");
    return TRUE;
  }
  auto* worker = static_cast<BridgeWorker*>(data);
  // The reply is used after this handler has returned, so it needs a reference of its own. The
  // context is only borrowed from the message and needs one too; release gives both back.
  webkit_script_message_reply_ref(reply);
  JSCContext* context = jsc_value_get_context(message);
  g_object_ref(context);
  worker->submit({std::move(call->first), std::move(call->second), reply, context});
  return TRUE;
}

gboolean on_drag_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                         gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  // The page's message comes after the press it reports. If the button has been released in the
  // meantime, on_view_button has cleared pressed and no move starts.
  if (state->window && state->pressed) {
    gtk_window_begin_move_drag(GTK_WINDOW(state->window), GDK_BUTTON_PRIMARY,
                               static_cast<int>(state->press_x_root),
                               static_cast<int>(state->press_y_root), state->press_time);
    // One recorded press starts at most one move.
    state->pressed = false;
  }
  return TRUE;
}

// A frameless window has no border to resize it by, so a press this close
// to an edge of the page starts resizing from that edge.
constexpr double kResizeBorder = 5;

// Takes coordinates relative to the view. Corners are tested before sides, since a point in a
// corner also satisfies both side tests. In a view 800 wide and 600 high, (797, 3) is right
// because 797 >= 795 and top because 3 < 5, which gives the north-east corner; (400, 3) gives
// north.
std::optional<GdkWindowEdge> resize_edge(GtkWidget* view, double x, double y) {
  double width = gtk_widget_get_allocated_width(view);
  double height = gtk_widget_get_allocated_height(view);
  bool left = x < kResizeBorder, right = x >= width - kResizeBorder;
  bool top = y < kResizeBorder, bottom = y >= height - kResizeBorder;
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

// Starts a resize for a primary press at an edge of a resizable window that
// is not maximised; true when it did, and the page never sees the press.
bool begin_edge_resize(GtkWidget* view, GdkEventButton* event) {
  GtkWidget* window = gtk_widget_get_toplevel(view);
  // The handler that calls this also receives releases and double-press events, and neither may
  // start a resize.
  if (event->type != GDK_BUTTON_PRESS || !GTK_IS_WINDOW(window) ||
      !gtk_window_get_resizable(GTK_WINDOW(window)) ||
      gtk_window_is_maximized(GTK_WINDOW(window))) {
    return false;
  }
  std::optional<GdkWindowEdge> edge = resize_edge(view, event->x, event->y);
  if (!edge) return false;
  // The edge was found from view coordinates, but the drag itself is given in root window
  // coordinates.
  gtk_window_begin_resize_drag(GTK_WINDOW(window), *edge, GDK_BUTTON_PRIMARY,
                               static_cast<int>(event->x_root), static_cast<int>(event->y_root),
                               event->time);
  return true;
}

// Serves both press and release: a release, or the extra event GDK sends for a double click, sets
// pressed to false. Returning FALSE passes the event on to WebKit, so the page's mousedown
// listener can run; TRUE keeps an edge press from it.
gboolean on_view_button(GtkWidget* view, GdkEventButton* event, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
  if (begin_edge_resize(view, event)) return TRUE;
  state->pressed = event->type == GDK_BUTTON_PRESS;
  state->press_x_root = event->x_root;
  state->press_y_root = event->y_root;
  state->press_time = event->time;
  return FALSE;
}

bool is_inspect_shortcut(const GdkEventKey* event) {
  guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  if (event->keyval == GDK_KEY_F12) return modifiers == 0;
  bool letter_i = event->keyval == GDK_KEY_I || event->keyval == GDK_KEY_i;
  return letter_i && modifiers == (GDK_CONTROL_MASK | GDK_SHIFT_MASK);
}

void show_inspector(WindowState* state) {
  if (state->view) webkit_web_inspector_show(webkit_web_view_get_inspector(state->view));
}

// Connected to the window, so it sees a key before the focused web view does; FALSE lets the key
// go on to the page.
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  if (!state->inspection || !is_inspect_shortcut(event)) return FALSE;
  show_inspector(state);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  if (event != WEBKIT_LOAD_FINISHED || !state->open_devtools || state->devtools_opened) return;
  state->devtools_opened = true;
  show_inspector(state);
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  // The pointers are cleared before the callbacks run, so a callback that uses the window object
  // finds it closed and does nothing.
  state->window = nullptr;
  state->view = nullptr;
  state->closed = true;
  // Moved out first, so a callback that registers another one does not change the list being
  // walked.
  std::vector<std::function<void()>> callbacks = std::move(state->closed_callbacks);
  for (const auto& callback : callbacks) callback();
  // The window can also be destroyed while no loop is running, for instance by the shell's
  // destructor, and then there is nothing to quit.
  if (gtk_main_level() > 0) gtk_main_quit();
}

// Text that GDK cannot parse gives opaque black.
GdkRGBA parse_colour(const std::string& text) {
  GdkRGBA colour{0, 0, 0, 1};
  if (!gdk_rgba_parse(&colour, text.c_str())) colour = GdkRGBA{0, 0, 0, 1};
  return colour;
}

// Colours the window itself, behind the web view, through a style provider on this one widget. For
// the black fallback the rule reads window { background-color: rgb(0,0,0); }. The style context
// keeps its own reference to the provider.
void paint_window_background(GtkWidget* window, const GdkRGBA& colour) {
  gchar* css_colour = gdk_rgba_to_string(&colour);
  std::string css = std::string("window { background-color: ") + css_colour + "; }";
  g_free(css_colour);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// An empty path keeps website data in memory; otherwise data goes to the directory and cached
// files to its "cache" subdirectory. The caller owns the returned context, which holds the data
// manager.
WebKitWebContext* make_web_context(const std::filesystem::path& storage_dir) {
  WebKitWebsiteDataManager* manager;
  if (storage_dir.empty()) {
    manager = webkit_website_data_manager_new_ephemeral();
  } else {
    std::string data = storage_dir.string();
    std::string cache = (storage_dir / "cache").string();
    manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                              "base-cache-directory", cache.c_str(), nullptr);
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return context;
}

// Owns the window, the web context, the content manager and the bridge worker. It has to be
// constructed on the main thread, because the constructor records the calling thread as such.
class GtkWindowShell : public WindowShell {
 public:
  GtkWindowShell() : state_(std::make_shared<WindowState>()) {
    state_->main_thread = std::this_thread::get_id();
  }

  ~GtkWindowShell() override {
    // Dropped first, so destroying the window from here does not call back into owners that may be
    // going away too.
    state_->closed_callbacks.clear();
    if (state_->window) gtk_widget_destroy(state_->window);
    // Needs content_ still alive, since it disconnects the bridge handler from it.
    finish_bridge();
    if (content_) {
      g_signal_handlers_disconnect_by_data(content_, state_.get());
      g_object_unref(content_);
    }
    if (context_) g_object_unref(context_);
  }

  // Takes effect when create_window reads the settings; a later call does not change an existing
  // window.
  void apply_settings(const ShellSettings& settings) override { settings_ = settings; }

  // Works once per shell: window_ stays set after the window closes, so a second call throws even
  // then. The worker and the web context come before make_view, which hands both to WebKit. The
  // returned reference is valid as long as the shell.
  DesktopWindow& create_window(const WindowOptions& options, BridgeHandler bridge) override {
    if (window_) throw WindowShellError("桌面窗口已创建");
    state_->inspection = options.inspection;
    state_->open_devtools = options.inspection && settings_.open_devtools_automatically;
    worker_ = std::make_unique<BridgeWorker>(std::move(bridge), unsent_);
    context_ = make_web_context(options.storage_dir);
    WebKitWebView* view = make_view(options);
    GtkWidget* window = make_window(options);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // Set before the window is shown and the page loads, so the handlers those steps trigger find
    // both pointers.
    state_->window = window;
    state_->view = view;
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(view, options.url.c_str());
    window_ = std::make_unique<GtkDesktopWindow>(state_);
    return *window_;
  }

  // Has to be called before the window closes, because on_destroy takes the list once.
  void on_closed(std::function<void()> callback) override {
    state_->closed_callbacks.push_back(std::move(callback));
  }

  // Returns at once if the window is already gone. Once it has closed, the bridge is wound up here
  // rather than left to the destructor.
  void run() override {
    if (state_->window) gtk_main();
    if (!state_->window) finish_bridge();
  }

 private:
  WebKitWebView* make_view(const WindowOptions& options) {
    // content_ keeps the reference from creation until the destructor, so handlers can still be
    // disconnected after the view is gone.
    WebKitUserContentManager* content = content_ = webkit_user_content_manager_new();
    // Connected before the handler names are registered, so no message can arrive without a
    // receiver. The worker is passed as a raw pointer, which finish_bridge disconnects before
    // destroying it.
    g_signal_connect(content, "script-message-with-reply-received::corvanel",
                     G_CALLBACK(on_bridge_message), worker_.get());
    g_signal_connect(content, "script-message-with-reply-received::corvanelWindowDrag",
                     G_CALLBACK(on_drag_message), state_.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler,
                                                                           nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kDragHandler,
                                                                           nullptr);
    add_user_content(content, options);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, options.inspection);
    // The web context and content manager can be set only at construction, hence g_object_new. The
    // new view's floating reference is taken over by the window when it is added there.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                              "user-content-manager", content, "settings", settings,
                                              nullptr));
    g_object_unref(settings);
    GdkRGBA background = parse_colour(options.background_color);
    webkit_web_view_set_background_color(view, &background);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_view_button), state_.get());
    g_signal_connect(view, "button-release-event", G_CALLBACK(on_view_button), state_.get());
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), state_.get());
    return view;
  }

  // The drag script goes into the top frame at document start, so its listener is in place before
  // the page's own scripts run. The manager keeps its own references to the script and the style
  // sheet.
  void add_user_content(WebKitUserContentManager* content, const WindowOptions& options) {
    std::string script = drag_script(settings_, options.drag_anywhere);
    WebKitUserScript* drag =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, drag);
    webkit_user_script_unref(drag);
    if (options.text_select) return;
    WebKitUserStyleSheet* no_select = webkit_user_style_sheet_new(
        "* { -webkit-user-select: none; user-select: none; }",
        WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(content, no_select);
    webkit_user_style_sheet_unref(no_select);
  }

  GtkWidget* make_window(const WindowOptions& options) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
    GdkGeometry limits{};
    limits.min_width = options.min_width;
    limits.min_height = options.min_height;
    // The mask names the minimum size alone, so the zeroed fields of limits are ignored.
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window), options.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), !options.frameless);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    paint_window_background(window, parse_colour(options.background_color));
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), state_.get());
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), state_.get());
    return window;
  }

  // Stops the bridge thread and settles the replies it left queued on the
  // main context, so no page Promise and no reference is left behind.
  void finish_bridge() {
    // Makes a second call harmless: run may already have finished the bridge before the destructor
    // gets here.
    if (!worker_) return;
    // Has to precede the reset, because the iterations below could otherwise deliver a page
    // message to a destroyed worker.
    g_signal_handlers_disconnect_by_data(content_, worker_.get());
    worker_.reset();
    // With the worker joined and its queue dropped, the count covers just the replies already
    // posted. Each pass runs what is ready without blocking, and the limit of 1000 ends the loop
    // even if the count does not reach zero.
    for (int round = 0; *unsent_ > 0 && round < 1000; ++round) {
      g_main_context_iteration(nullptr, FALSE);
    }
  }

  ShellSettings settings_;
  std::shared_ptr<WindowState> state_;
  std::shared_ptr<std::atomic<int>> unsent_ = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<BridgeWorker> worker_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::unique_ptr<GtkDesktopWindow> window_;
};

// Names the display variables for the error message and treats an empty one as unset. With :0 and
// wayland-0 it gives "DISPLAY=:0，WAYLAND_DISPLAY=wayland-0".
std::string display_name() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  std::string name;
  if (display && *display) name += std::string("DISPLAY=") + display;
  if (wayland && *wayland)
    name += std::string(name.empty() ? "" : "，") + "WAYLAND_DISPLAY=" + wayland;
  return name.empty() ? "未设置 DISPLAY 或 WAYLAND_DISPLAY" : name;
}

}  // namespace

std::unique_ptr<WindowShell> gtk::load_window_shell() {
  // Unlike gtk_init, this reports a missing display instead of ending the process, so the failure
  // can be thrown to the caller.
  if (!gtk_init_check(nullptr, nullptr)) {
    throw WindowShellError("无法初始化 GTK，没有可用的图形显示（" + display_name() + "）");
  }
  unsigned major = webkit_get_major_version();
  unsigned minor = webkit_get_minor_version();
  // Checks the library loaded at run time: 2.38 is refused, 2.40 and 3.0 pass. The script messages
  // with replies used by the bridge came with 2.40.
  if (major < 2 || (major == 2 && minor < 40)) {
    throw WindowShellError("WebKitGTK 版本过低：需要 2.40 或更新，当前为 " + std::to_string(major) +
                           "." + std::to_string(minor));
  }
  return std::make_unique<GtkWindowShell>();
}

}  // namespace corvanel
