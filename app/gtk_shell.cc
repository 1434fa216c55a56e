/*
 * Runs the launcher's GTK window, its WebKit page, the tray icon and the main loop, and carries
 * calls between that page and the program's handlers. A handler set through run() receives page
 * commands, picture requests and tray or window signals. Answers and events from other threads
 * come back through one queue that the main loop drains, so GTK and WebKit objects are touched
 * there. The order is create(), then run(), which loads the page after the handlers' setup, then
 * destruction. Quit and restart only record a wish and stop the loop; run() acts on it afterwards.
 */
#include "app/gtk_shell.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>

#include "app/autostart.h"
#include "app/gtk_bridge.h"
#include "platform/gpu.h"
#include "proto/json.h"

namespace korvane::app {

namespace {

constexpr std::string_view kAppPrefix = "korvane://localhost/";
constexpr std::string_view kPicturePrefix = "krvn://localhost/";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

// A null text counts as no match, which callers rely on: a web view that has loaded nothing yet
// has a null URI.
bool starts_with(const char* text, std::string_view prefix) {
  return text && std::string_view(text).starts_with(prefix);
}

// Takes over the error and frees it, so the caller must not touch it again. A null error still
// gives a text, so a failure never reaches the page blank.
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown failure";
  if (error) g_error_free(error);
  return text;
}

// Work for the main thread, in the order it was handed in. One queue serves
// command answers, picture answers, page events and everything else that
// other threads ask of the shell; it outlives the shell, since a task may
// answer after the window is gone (its work is then dropped).
class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  // At most one idle source is pending at a time. The first push schedules it, and later ones only
  // append until drain() clears the flag. After close() the work is dropped without running.
  void push(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    items_.push_back(std::move(work));
    if (scheduled_) return;
    scheduled_ = true;
    // The idle source holds its own shared reference, so the queue stays alive until the source is
    // destroyed, even if the shell and every responder have let go of it by then.
    auto* keep = new std::shared_ptr<MainQueue>(shared_from_this());
    // Default priority, not the lower one usual for idle work, keeps answers from waiting behind
    // GTK's redraws.
    g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, keep,
                    [](gpointer data) { delete static_cast<std::shared_ptr<MainQueue>*>(data); });
  }
  void close() {
    // Declared outside the locked block so that the dropped work is destroyed after the mutex is
    // released. Destroying a closure may drop the last holder of a PendingReply, whose destructor
    // calls push(); with the lock still held, that would deadlock.
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      dropped.swap(items_);
    }
  }

 private:
  // Takes the whole batch out under the lock and runs it unlocked, so work may push more work.
  // With A and B in the batch, a C pushed by A finds the flag already cleared, schedules a new
  // idle source and runs after B.
  static gboolean drain(gpointer data) {
    auto& self = **static_cast<std::shared_ptr<MainQueue>*>(data);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(self.mutex_);
      batch.swap(self.items_);
      self.scheduled_ = false;
    }
    for (auto& work : batch) {
      // close() empties the waiting items but cannot reach a batch already taken out, so the state
      // is checked again before each piece of work.
      if (self.is_closed()) break;
      work();
    }
    return G_SOURCE_REMOVE;
  }
  bool is_closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> items_;
  bool scheduled_ = false;
  bool closed_ = false;
};

// One command of the page waiting for its answer. It is answered exactly
// once, on the main thread; a request whose responders are all dropped
// unanswered is refused, so that the page's promise always settles.
class PendingReply {
 public:
  // Takes a reference on both objects, because the answer may come long after the signal handler
  // returned. deliver() gives both back.
  PendingReply(std::shared_ptr<MainQueue> queue, WebKitScriptMessageReply* reply, JSCValue* message)
      : queue_(std::move(queue)),
        reply_(webkit_script_message_reply_ref(reply)),
        message_(JSC_VALUE(g_object_ref(message))) {}
  ~PendingReply() {
    // Whoever flips the flag first owns the answer, whichever thread it is on. If answer() was
    // called before, nothing is left to do here.
    if (answered_.exchange(true)) return;
    // The last holder may be any thread: the answer goes through the queue.
    queue_->push([reply = reply_, message = message_] {
      deliver(reply, message, bridge::reply_text(CommandReply::refusal("the command ended without an answer")));
    });
  }
  // The reply text is made on the calling thread, and only the JavaScript value is made on the
  // main thread. The queued work copies the raw pointers rather than `this`, since this object may
  // be gone when the work runs. A second answer is ignored.
  void answer(CommandReply reply) {
    if (answered_.exchange(true)) return;
    queue_->push([reply = reply_, message = message_, text = bridge::reply_text(reply)] {
      deliver(reply, message, text);
    });
  }

 private:
  // Runs once per reply. The message is kept until here because its JavaScript context is needed
  // to make the answer's value.
  static void deliver(WebKitScriptMessageReply* reply, JSCValue* message, const std::string& text) {
    JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(message);
  }

  std::shared_ptr<MainQueue> queue_;
  WebKitScriptMessageReply* reply_;
  JSCValue* message_;
  std::atomic<bool> answered_ = false;
};

// Answers on the main thread right away (the shell's own refusals).
void answer_now(WebKitScriptMessageReply* reply, JSCValue* message, const CommandReply& answer) {
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), bridge::reply_text(answer).c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// The updater of a build that does not replace its own program file (a
// build tree, a Debian package): every call says so.
class UnavailableUpdater : public update::Updater {
 public:
  update::Outcome<std::optional<update::Release>> check(const update::CheckSettings&) override {
    return std::unexpected(kText);
  }
  update::Outcome<std::vector<uint8_t>> download(const update::Release&, const update::ChunkSink&) override {
    return std::unexpected(kText);
  }
  update::Outcome<void> install(const update::Release&, std::span<const uint8_t>, bool) override {
    return std::unexpected(kText);
  }

 private:
  static constexpr const char* kText = "this build of Korvane cannot update itself";
};

// Returns a reference that the caller must drop, or null for empty or undecodable data. The image
// belongs to the loader, so it gets a reference of its own before the loader is released.
GdkPixbuf* pixbuf_from_png(std::span<const uint8_t> png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  }
  g_object_unref(loader);
  return pixbuf;
}

}  // namespace

struct GtkShell::Impl {
  // Held by reference, so the context must outlive the shell. run_program keeps it in a local
  // declared before the shell.
  const context::AppContext& context;
  GtkShellOptions options;
  std::shared_ptr<MainQueue> queue = std::make_shared<MainQueue>();
  // Set only while run() is under way, so callbacks that can fire before or after it check for
  // null first.
  ShellHandlers* handlers = nullptr;
  GMainLoop* loop = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  AppIndicator* indicator = nullptr;
  GtkWidget* tray_menu = nullptr;
  GDBusConnection* bus = nullptr;
  guint bus_filter = 0;
  // Compared on the bus's own thread without a lock, so it must be complete before the bus filter
  // is added and stay unchanged while the filter is in place.
  std::string indicator_path;
  std::string tray_icon_dir;
  int exit_code = 0;
  bool setup_done = false;
  // A later start that knocked before setup ran is shown after it.
  bool second_start_waiting = false;
  bool restart_asked = false;
  // Remembers a stop asked for while no loop exists. run() checks it, since quitting a loop that
  // has not started would have no lasting effect.
  bool loop_ended = false;
  UnavailableUpdater unavailable_updater;

  Impl(const context::AppContext& c, GtkShellOptions o) : context(c), options(std::move(o)) {}

  // Makes the web context, the view and the window and connects their signals, but neither loads
  // the page nor shows the window: run() does the first and show_window() the second. The
  // callbacks get `this` as a raw pointer, so the Impl must keep its address from here on.
  std::expected<void, std::string> build();
  void end_loop() {
    loop_ended = true;
    if (loop) g_main_loop_quit(loop);
  }
  // Asked again for each call from the page and each event to it, since the view's address can
  // change. It is false before the first load and after the window is destroyed.
  bool from_app_page() const { return view && starts_with(webkit_web_view_get_uri(view), kAppPrefix); }
  void paint_background(const std::string& colour);
  // Used for both the restart and the login item. A path recorded by the caller wins over asking
  // for the running program.
  std::filesystem::path program_file() const {
    return options.program_file ? *options.program_file : running_program();
  }
  void remove_tray_icon_file();

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer self);
  static void on_zoom(GObject* view, GParamSpec*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer self);
  static void on_picture_scheme(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_command(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_shell_message(WebKitUserContentManager*, JSCValue* message,
                                   WebKitScriptMessageReply* reply, gpointer self);
  static GDBusMessage* on_bus_message(GDBusConnection* connection, GDBusMessage* message,
                                      gboolean incoming, gpointer self);
};

std::expected<void, std::string> GtkShell::Impl::build() {
  const auto& config = context.main_window;
  web_context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(web_context, "korvane", &Impl::on_app_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(web_context, "krvn", &Impl::on_picture_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  // Marked secure, the schemes are not treated as insecure content. Marked for cross-origin use,
  // `krvn` can answer requests from a page on `korvane`, which is a different origin.
  for (const char* scheme : {"korvane", "krvn"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The list ends in null and limits the injected scripts to the app's own address. They run in
  // the top frame at document start, before the page's own scripts, so the bridge is there when
  // those first call it.
  const char* allowed[] = {"korvane://localhost/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(
      bridge::user_script(context.identity.version).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (options.page_probe && !options.probe_script.empty()) {
    WebKitUserScript* probe = webkit_user_script_new(
        options.probe_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
    webkit_user_content_manager_add_script(content, probe);
    webkit_user_script_unref(probe);
  }
  if (options.page_probe) {
    // The test probe's reports, one line each on standard output.
    webkit_user_content_manager_register_script_message_handler(content, "korvaneProbe");
    g_signal_connect(content, "script-message-received::korvaneProbe",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
                       char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
                       std::printf("%s\n", text ? text : "");
                       std::fflush(stdout);
                       g_free(text);
                     }),
                     nullptr);
  }
  const std::string commands(bridge::command_channel);
  const std::string shell(bridge::shell_channel);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, commands.c_str(), nullptr) ||
      !webkit_user_content_manager_register_script_message_handler_with_reply(content, shell.c_str(), nullptr)) {
    return std::unexpected("cannot register the page's message channels");
  }
  // The part after `::` is the channel's name, so each handler hears only its own channel: page
  // commands go to on_command, calls to the shell itself to on_shell_message.
  g_signal_connect(content, ("script-message-with-reply-received::" + commands).c_str(),
                   G_CALLBACK(&Impl::on_command), this);
  g_signal_connect(content, ("script-message-with-reply-received::" + shell).c_str(),
                   G_CALLBACK(&Impl::on_shell_message), this);

  // WebKit accepts the context and the content manager only while the view is being constructed,
  // so the schemes, scripts and channels above are prepared first.
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                      "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, TRUE);
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Without a GPU, the engine's accelerated drawing runs on Mesa's software
  // OpenGL and drops frames wherever many pictures are drawn for the first
  // time (a library of covers, scrolled): its own painting on the CPU keeps
  // up. With a GPU the engine decides as it always does.
  if (!has_gpu_render_node()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(&Impl::on_create), this);
  // Zoom is held at 1.0 in two places. on_key swallows the shortcuts before the view sees them,
  // and on_zoom undoes a change that arrives another way.
  if (!config.zoom_keys) g_signal_connect(view, "notify::zoom-level", G_CALLBACK(&Impl::on_zoom), this);

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  GdkGeometry limits{};
  limits.min_width = config.min_width;
  limits.min_height = config.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
  gtk_window_set_role(GTK_WINDOW(window), config.label.c_str());
  if (GdkPixbuf* icon = pixbuf_from_png(context.window_icon)) {
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
  }
  // Needs both the view and the window, so it comes after both are made.
  paint_background(config.background);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Only the view is shown here. The window stays hidden until show_window() or focus_window() is
  // called.
  gtk_widget_show(GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete), this);
  g_signal_connect(window, "destroy", G_CALLBACK(&Impl::on_destroy), this);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(&Impl::on_focus_in), this);
  if (!config.zoom_keys) g_signal_connect(window, "key-press-event", G_CALLBACK(&Impl::on_key), this);
  return {};
}

// The toolkit draws a new window in its theme's light grey, and the web view
// white, until the page paints: both start in the page's own colour.
void GtkShell::Impl::paint_background(const std::string& colour) {
  GdkRGBA rgba{};
  // A text that is not a colour leaves the default backgrounds. The parse comes first because the
  // same text goes into the style rule: `#101418` gives `window { background-color: #101418; }`,
  // attached to this window alone.
  if (!gdk_rgba_parse(&rgba, colour.c_str())) return;
  webkit_web_view_set_background_color(view, &rgba);
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = "window { background-color: " + colour + "; }";
  if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_object_unref(css);
}

// Returning false lets GTK destroy the window, which leads to on_destroy and the end of the loop.
// That is also what happens when no handlers are set.
gboolean GtkShell::Impl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  // True keeps the window: the handler hid it.
  return self->handlers && self->handlers->on_close_requested() ? TRUE : FALSE;
}

// The view goes with the window that contains it, so both pointers are cleared together, and the
// methods that test them do nothing from then on. The destructor's own gtk_widget_destroy also
// comes through here; the loop is null by then, so only the flag is set.
void GtkShell::Impl::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  self->window = nullptr;
  self->view = nullptr;
  self->end_loop();
}

gboolean GtkShell::Impl::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (self->handlers) self->handlers->on_focus_gained();
  // False lets GTK go on with its own focus handling.
  return FALSE;
}

// A handler on the window runs before GTK passes the key to the focused view, so returning true
// keeps the zoom shortcut from the page. Only Control is tested: Control with Shift and plus is
// swallowed too, while a plain plus is typed as usual.
gboolean GtkShell::Impl::on_key(GtkWidget*, GdkEventKey* event, gpointer) {
  if (!(event->state & GDK_CONTROL_MASK)) return FALSE;
  switch (event->keyval) {
    case GDK_KEY_plus: case GDK_KEY_equal: case GDK_KEY_minus: case GDK_KEY_0:
    case GDK_KEY_KP_Add: case GDK_KEY_KP_Subtract: case GDK_KEY_KP_0:
      return TRUE;
    default:
      return FALSE;
  }
}

// Setting the level raises the same signal again, and the test ends the cycle: a change to 1.1 is
// set back to 1.0, and the second call finds 1.0 and stops.
void GtkShell::Impl::on_zoom(GObject* view, GParamSpec*, gpointer) {
  if (webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(view)) != 1.0) {
    webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(view), 1.0);
  }
}

// True means the decision was made here. The default case returns false and leaves other kinds,
// such as response decisions, to WebKit.
gboolean GtkShell::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // Every frame stays on the app's own origin; a dropped file or a
      // link elsewhere goes nowhere.
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (starts_with(uri, kAppPrefix)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

GtkWidget* GtkShell::Impl::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // no second window
}

namespace {

// Copies the body into the stream, because WebKit reads it after this function has returned. The
// response takes over the header set, so that is not freed here. The caller's own reference to the
// request is left alone.
void finish(WebKitURISchemeRequest* request, int status, const std::string& content_type,
            std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  const gsize size = body.size();
  GBytes* bytes = g_bytes_new_take(g_memdup2(body.data(), size), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* fields = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) soup_message_headers_append(fields, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, fields);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

// Answers at once on the main thread. Another host under the scheme gets 404, and a failed lookup
// gets 500 with the error's text as the body. A null path is looked up as `/`.
void GtkShell::Impl::on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (!starts_with(webkit_uri_scheme_request_get_uri(request), kAppPrefix)) {
    finish(request, 404, {}, {}, {});
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto answer = self->context.assets.lookup(path ? path : "/");
  if (!answer) {
    finish(request, 500, "text/plain", {}, answer.error());
    return;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  if (!answer->policy.empty()) headers.emplace_back("Content-Security-Policy", answer->policy);
  finish(request, 200, answer->content_type, std::move(headers), std::move(answer->body));
}

void GtkShell::Impl::on_picture_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (!self->handlers || !starts_with(webkit_uri_scheme_request_get_uri(request), kPicturePrefix)) {
    finish(request, 404, {}, {}, {});
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  // The answer may come after this callback returns, so the request is kept alive until the queued
  // work has finished it and dropped this reference.
  g_object_ref(request);
  // The request is finished exactly once, on the main thread; a responder
  // dropped unanswered answers 404.
  struct Pending {
    std::shared_ptr<MainQueue> queue;
    WebKitURISchemeRequest* request;
    std::atomic<bool> answered = false;
    // The first answer wins. Only the hand-over happens on the calling thread; the headers are
    // built and the request finished on the main thread.
    void answer(SchemeResponse response) {
      if (answered.exchange(true)) return;
      queue->push([request = request, response = std::move(response)]() mutable {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!response.cache_control.empty()) headers.emplace_back("Cache-Control", response.cache_control);
        finish(request, response.status, response.content_type, std::move(headers), std::move(response.body));
        g_object_unref(request);
      });
    }
    ~Pending() { answer(SchemeResponse{}); }
  };
  // The responder holds this shared pointer, and so does each copy of it. When the last copy goes,
  // the destructor sends the default response if nothing else was sent.
  auto pending = std::make_shared<Pending>();
  pending->queue = self->queue;
  pending->request = request;
  self->handlers->scheme_request(path ? path : "", [pending](SchemeResponse response) {
    pending->answer(std::move(response));
  });
}

// Refuses in order a call from another page or outside run(), a message that is not a string, and
// text that does not parse. Only then do the handlers see the command. They may answer later and
// from another thread through the responder.
gboolean GtkShell::Impl::on_command(WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (!self->from_app_page() || !self->handlers) {
    answer_now(reply, message, CommandReply::refusal("commands are taken only from the Korvane page"));
    return TRUE;
  }
  if (!jsc_value_is_string(message)) {
    answer_now(reply, message, CommandReply::refusal("a command is the JSON text {cmd, args}"));
    return TRUE;
  }
  char* text = jsc_value_to_string(message);
  auto parsed = bridge::parse_command(text ? text : "");
  g_free(text);
  if (!parsed) {
    answer_now(reply, message, CommandReply::refusal(parsed.error()));
    return TRUE;
  }
  auto pending = std::make_shared<PendingReply>(self->queue, reply, message);
  // Copied before the request takes the parsed name by move, since the refusal below still needs
  // it.
  const std::string name = parsed->name;
  const bool taken = self->handlers->invoke(CommandRequest{
      std::move(parsed->name), std::move(parsed->args),
      [pending](CommandReply answer) { pending->answer(std::move(answer)); }});
  // If the handlers do not know the command but did answer it, this refusal has no effect, since
  // the first answer stands.
  if (!taken) pending->answer(CommandReply::refusal("there is no command named `" + name + "`"));
  return TRUE;
}

// Handles the single call that the shell serves itself. It needs the window as the dialog's
// parent, and `pick_folder` also needs its grant in the context; another operation is refused by
// name.
gboolean GtkShell::Impl::on_shell_message(WebKitUserContentManager*, JSCValue* message,
                                          WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (!self->from_app_page() || !self->window) {
    answer_now(reply, message, CommandReply::refusal("the shell takes calls only from the Korvane page"));
    return TRUE;
  }
  char* text = jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr;
  auto parsed = bridge::parse_shell_message(text ? text : "");
  g_free(text);
  if (!parsed) {
    answer_now(reply, message, CommandReply::refusal(parsed.error()));
    return TRUE;
  }
  if (parsed->op != "pick_folder" || !self->context.grants.allows("dialog.open_folder")) {
    answer_now(reply, message, CommandReply::refusal("the page may not call `" + parsed->op + "`"));
    return TRUE;
  }
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      parsed->title.c_str(), GTK_WINDOW(self->window), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // The signal carries only a raw pointer, so the response handler owns this object and deletes
  // it.
  auto* pending = new PendingReply(self->queue, reply, message);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     auto* pending = static_cast<PendingReply*>(data);
                     std::string answer = "null";
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (char* folder = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                         // The answer is JSON, which must be UTF-8. A folder whose name is not
                         // valid UTF-8 is answered with `null`, just like a cancelled dialog.
                         if (g_utf8_validate(folder, -1, nullptr)) {
                           json::Writer writer(false);
                           writer.string(folder);
                           answer = writer.out();
                         }
                         g_free(folder);
                       }
                     }
                     pending->answer(CommandReply::answer(answer));
                     // The reply has been answered just above, so the destructor queues no
                     // refusal.
                     delete pending;
                     g_object_unref(dialog);
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return TRUE;
}

GDBusMessage* GtkShell::Impl::on_bus_message(GDBusConnection* connection, GDBusMessage* message,
                                             gboolean incoming, gpointer data) {
  // The tray library answers no primary activation, which is what a host
  // sends for a left click on the icon: it is taken here, on the bus's own
  // thread, answered, and handed to the main thread.
  auto* self = static_cast<Impl*>(data);
  // Other traffic is returned unchanged and goes on to its usual receiver. That includes calls
  // that name no interface, since g_strcmp0 treats a null as different from the expected name.
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      g_strcmp0(g_dbus_message_get_interface(message), kItemInterface) != 0 ||
      g_strcmp0(g_dbus_message_get_member(message), "Activate") != 0 ||
      g_strcmp0(g_dbus_message_get_path(message), self->indicator_path.c_str()) != 0) {
    return message;
  }
  GDBusMessage* reply = g_dbus_message_new_method_reply(message);
  g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(reply);
  // A filter owns the message it is given. Releasing it and returning null ends its journey, so
  // the tray library does not send a second reply to the same call.
  g_object_unref(message);
  self->queue->push([self] {
    if (self->handlers) self->handlers->on_tray_left_click();
  });
  return nullptr;
}

// The file goes first, since rmdir removes only an empty folder. Clearing the name turns later
// calls into no-ops: run() calls this when the loop ends and the destructor calls it again.
void GtkShell::Impl::remove_tray_icon_file() {
  if (tray_icon_dir.empty()) return;
  ::unlink((tray_icon_dir + "/korvane.png").c_str());
  ::rmdir(tray_icon_dir.c_str());
  tray_icon_dir.clear();
}

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkShell::~GtkShell() {
  // Closed first, because queued work holds raw pointers to the Impl. The handlers are cleared
  // next, so that signals raised while the window is destroyed no longer reach them. The filter is
  // removed before the connection it sits on is released.
  impl_->queue->close();
  impl_->handlers = nullptr;
  if (impl_->bus && impl_->bus_filter) g_dbus_connection_remove_filter(impl_->bus, impl_->bus_filter);
  if (impl_->indicator) g_object_unref(impl_->indicator);
  if (impl_->window) gtk_widget_destroy(impl_->window);
  if (impl_->web_context) g_object_unref(impl_->web_context);
  if (impl_->bus) g_object_unref(impl_->bus);
  impl_->remove_tray_icon_file();
}

std::expected<std::unique_ptr<GtkShell>, std::string> GtkShell::create(const context::AppContext& context,
                                                                      GtkShellOptions options) {
  // Reports a missing display to the caller, where plain gtk_init would end the process.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
  g_set_prgname("korvane");
  g_set_application_name(context.identity.product_name.c_str());
  auto impl = std::make_unique<Impl>(context, std::move(options));
  if (auto built = impl->build(); !built) return std::unexpected(built.error());
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

int GtkShell::run(ShellHandlers& handlers) {
  impl_->handlers = &handlers;
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  // Queued so that setup runs inside the loop, behind work pushed earlier. If a second start
  // knocked before run(), its work comes first, finds setup not done and sets the waiting flag;
  // setup then runs, and the flag brings the window up.
  impl_->queue->push([this] {
    impl_->handlers->setup();
    impl_->setup_done = true;
    if (impl_->second_start_waiting) impl_->handlers->on_second_instance();
    // Setup itself may have asked to quit or lost the window, in which case no page is loaded.
    if (impl_->view && !impl_->loop_ended) {
      const std::string page = std::string(kAppPrefix) + impl_->context.main_window.page;
      webkit_web_view_load_uri(impl_->view, page.c_str());
    }
  });
  if (!impl_->loop_ended) g_main_loop_run(impl_->loop);
  g_main_loop_unref(impl_->loop);
  impl_->loop = nullptr;
  // The program is ending: the window and the tray icon go now, not when
  // the work still running has wound down. No loop runs any more to send
  // that to the display, hence the flush.
  if (impl_->window) gtk_widget_hide(impl_->window);
  if (impl_->indicator) app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_PASSIVE);
  gdk_display_flush(gdk_display_get_default());
  impl_->remove_tray_icon_file();
  // The loop has ended, so work that the handlers push from here on will not run: the queue is
  // closed two lines further down.
  handlers.on_exit();
  impl_->handlers = nullptr;
  impl_->queue->close();
  if (impl_->restart_asked) {
    impl_->remove_tray_icon_file();
    // A successful execv does not return and runs no destructors, so what must be released goes
    // here. In run_program this callback detaches the second-start receiver and lets go of the
    // single-instance guard.
    if (impl_->options.before_restart) impl_->options.before_restart();
    std::vector<char*> argv;
    // The pointers lead into the stored strings, which stay in place until execv has read them.
    // The list must end in null.
    for (auto& arg : impl_->options.argv) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string program = impl_->program_file().string();
    // Output still buffered would be lost when the new program replaces this one.
    std::fflush(nullptr);
    ::execv(program.c_str(), argv.data());
    std::fprintf(stderr, "korvane: cannot start %s again: %s\n", program.c_str(), g_strerror(errno));
    return 1;
  }
  return impl_->exit_code;
}

// Callable from another thread: the flags are read and written only in the queued work. Several
// knocks before setup leave a single flag, so the handlers hear of them once.
void GtkShell::second_instance() {
  impl_->queue->push([impl = impl_.get()] {
    if (!impl->setup_done) {
      impl->second_start_waiting = true;
    } else if (impl->handlers) {
      impl->handlers->on_second_instance();
    }
  });
}

// The page is checked when the work runs, not when the event is sent. An event that comes up
// before the page has been loaded is dropped, not kept for later.
void GtkShell::send_event(std::string_view name, std::string payload) {
  impl_->queue->push([impl = impl_.get(), script = bridge::event_script(name, payload)] {
    if (!impl->view || !impl->from_app_page()) return;
    webkit_web_view_evaluate_javascript(impl->view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

void GtkShell::restore_window() {
  if (impl_->window) gtk_window_deiconify(GTK_WINDOW(impl_->window));
}

void GtkShell::show_window() {
  if (impl_->window) gtk_widget_show(impl_->window);
}

void GtkShell::focus_window() {
  if (impl_->window) gtk_window_present(GTK_WINDOW(impl_->window));
}

void GtkShell::hide_window() {
  if (impl_->window) gtk_widget_hide(impl_->window);
}

bool GtkShell::window_visible() { return impl_->window && gtk_widget_get_visible(impl_->window); }

// Returns false, leaving the program without a tray, if one exists already, the session bus cannot
// be reached, or no host is registered to show it. A failure to write the icon file does not stop
// it; the icon name is then empty.
bool GtkShell::build_tray(const TrayConfig& tray) {
  if (impl_->indicator) return false;
  // A tray exists only where a host shows StatusNotifier items.
  GError* error = nullptr;
  impl_->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!impl_->bus) {
    g_clear_error(&error);
    return false;
  }
  // Asks only a watcher that is already running, as auto-start is off. The call blocks the main
  // thread for up to 2000 milliseconds, and a missing watcher counts as no host.
  GVariant* answer = g_dbus_connection_call_sync(
      impl_->bus, kWatcherName, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
  if (!answer) {
    g_clear_error(&error);
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(answer, "(v)", &value);
  // The property arrives wrapped in a variant whose type the sender chose, so the type is checked
  // before the value is read as a boolean.
  const bool hosted = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(answer);
  if (!hosted) return false;

  // The host reads the icon from a file: the embedded PNG, written to a
  // private folder for the life of the process.
  std::string icon;
  if (!impl_->context.window_icon.empty()) {
    gchar* dir = g_dir_make_tmp("korvane-tray-XXXXXX", nullptr);
    if (dir) {
      impl_->tray_icon_dir = dir;
      g_free(dir);
      const std::string file = impl_->tray_icon_dir + "/korvane.png";
      if (g_file_set_contents(file.c_str(), reinterpret_cast<const gchar*>(impl_->context.window_icon.data()),
                              static_cast<gssize>(impl_->context.window_icon.size()), nullptr)) {
        icon = file;
      }
    }
  }

  GtkWidget* menu = gtk_menu_new();
  for (const auto& [id, text] : tray.items) {
    GtkWidget* item = gtk_menu_item_new_with_label(text.c_str());
    // The item keeps its own copy of the id and frees it with itself, so a later click does not
    // depend on the caller's configuration still existing.
    g_object_set_data_full(G_OBJECT(item), "korvane-id", g_strdup(id.c_str()), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer data) {
                       auto* impl = static_cast<Impl*>(data);
                       const char* chosen = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "korvane-id"));
                       if (impl->handlers && chosen) impl->handlers->on_tray_menu(chosen);
                     }),
                     impl_.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  impl_->indicator = app_indicator_new(tray.id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!impl_->indicator) return false;
  // The item's title is what StatusNotifier hosts show as its tooltip.
  app_indicator_set_title(impl_->indicator, tray.tooltip.c_str());
  app_indicator_set_menu(impl_->indicator, GTK_MENU(menu));
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  impl_->tray_menu = menu;
  // Set before the filter is added, because the filter reads it on the bus's thread. An id of
  // `tray` gives `/org/ayatana/NotificationItem/tray`.
  impl_->indicator_path = "/org/ayatana/NotificationItem/" + tray.id;
  impl_->bus_filter = g_dbus_connection_add_filter(impl_->bus, &Impl::on_bus_message, impl_.get(), nullptr);
  return true;
}

// The code is stored before the loop stops, as run() returns it. A window that is closed without
// this call leaves the initial 0.
void GtkShell::quit(int code) {
  impl_->exit_code = code;
  impl_->end_loop();
}

// Starts nothing itself: run() replaces the process once the loop has ended and the handlers have
// been told. If that fails, run() returns 1 instead of the 0 set here.
void GtkShell::restart() {
  impl_->exit_code = 0;
  impl_->restart_asked = true;
  impl_->end_loop();
}

std::expected<void, std::string> GtkShell::open_folder(const std::filesystem::path& folder) {
  // A file manager may open an empty window for a folder that is gone; the
  // page is told instead.
  struct stat info {};
  // stat follows symbolic links, so a link to a folder is accepted. An ordinary file gets the
  // system's text for `not a directory`.
  if (::stat(folder.c_str(), &info) != 0) return std::unexpected(std::generic_category().message(errno));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(std::generic_category().message(ENOTDIR));
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, &error);
  if (!uri) return std::unexpected(take_error(error));
  const gboolean opened = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (!opened) return std::unexpected(take_error(error));
  return {};
}

std::expected<bool, std::string> GtkShell::login_item_exists() { return autostart_exists(); }
std::expected<void, std::string> GtkShell::add_login_item() { return add_autostart(impl_->program_file()); }
std::expected<void, std::string> GtkShell::remove_login_item() { return remove_autostart(); }

void GtkShell::run_on_main(std::function<void()> work) { impl_->queue->push(std::move(work)); }

// The reference belongs to the shell in both cases and must not be used after the shell is gone.
update::Updater& GtkShell::updater() {
  if (impl_->options.updater) return *impl_->options.updater;
  return impl_->unavailable_updater;
}

}  // namespace korvane::app
