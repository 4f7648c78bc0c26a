// The desktop on GTK 3 and WebKitGTK 4.1: one GtkWindow with one WebKitWebView per window label,
// pages from a custom URI scheme, a script message handler per view (so a message says which
// window sent it) that only the top frame of our pages can reach, and g_idle_add as the one way
// onto the UI thread.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "base/log.h"
#include "platform/desktop.h"

namespace vornell::platform {
namespace {

class GtkDesktop;

// The last primary-button press in a view: a title-bar drag starts from it. The page asks for
// the drag a moment after the press (the message crosses from the web process), so the press's
// own position and time are kept to hand to the window manager.
struct PointerPress {
  bool held = false;
  guint button = 0;
  gint root_x = 0;
  gint root_y = 0;
  guint32 time = 0;
};

struct Window {
  GtkDesktop* owner = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* manager = nullptr;
  bool minimized = false;
  bool always_on_top = false;
  PointerPress press;
  std::optional<std::chrono::steady_clock::time_point> last_reload;  // after its page ended
};

constexpr std::chrono::milliseconds kReloadPause{5000};

// Which frame posted a script message, WebKitGTK does not say: script-message-received hands over
// the value alone. And a handler exists as window.webkit.messageHandlers.<name> for the scripts of
// every frame in the script world it is registered in, whichever frames the user scripts go to:
// registered in the pages' own world, it would take messages from any iframe's scripts, of any
// origin, and the view's address would vouch for them. So the channel is registered in a world of
// its own, which no page script can enter, and the one script that runs there is our relay,
// injected into the top frame of our own pages only. The page script reaches the relay through what
// both worlds share, the top document: an event carrying the message as a string, dispatched on
// that document, which a cross-origin frame cannot touch. (A same-origin frame can, as it can call
// the page's functions directly: it is our page's own content.) Whatever arrives on the channel was
// therefore posted in the top frame, and the view's address (the main frame's) is the sender's.
constexpr const char kBridgeWorld[] = "vornell-page-bridge";

// Runs in the bridge world of our pages' top frame: passes the top document's message events on to
// the channel.
constexpr const char kRelayScript[] = R"JS((() => {
  'use strict';
  const channel = window.webkit.messageHandlers['$CHANNEL'];
  document.addEventListener('$EVENT', (event) => {
    if (event.target !== document || typeof event.detail !== 'string') return;
    channel.postMessage(event.detail);
  }, true);
})();
)JS";

// Runs in the pages' world of our pages' top frame, before the page script: gives it
// window.webkit.messageHandlers.<channel> (which that world does not have) as a sender of those
// events; strings only, as nothing else is passed on. The DOM functions it uses are taken at
// document start, so that a script that replaces them later cannot change where messages go.
constexpr const char kChannelScript[] = R"JS((() => {
  'use strict';
  const target = document;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const Message = CustomEvent;
  const handler = Object.freeze({
    postMessage(message) {
      if (typeof message !== 'string') return;
      dispatch.call(target, new Message('$EVENT', { detail: message }));
    },
  });
  const messageHandlers = Object.freeze({ '$CHANNEL': handler });
  Object.defineProperty(window, 'webkit', { value: Object.freeze({ messageHandlers }) });
})();
)JS";

// The channel's name goes into the scripts as (part of) a string literal: anything that could end
// the literal early is refused rather than escaped.
bool plain_name(const std::string& name) {
  return !name.empty() && name.find_first_of("'\"\\\n\r<>$") == std::string::npos;
}

// `script` with $CHANNEL and $EVENT (the event that carries the channel's messages) filled in.
std::string bridge_script_for(std::string script, const std::string& channel) {
  const auto fill = [&script](const std::string& mark, const std::string& value) {
    for (size_t at = 0; (at = script.find(mark, at)) != std::string::npos; at += value.size()) {
      script.replace(at, mark.size(), value);
    }
  };
  fill("$EVENT", "vornell-page-message-" + channel);
  fill("$CHANNEL", channel);
  return script;
}

GdkPixbuf* pixbuf_from_png(const std::string& png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

class GtkDesktop final : public Desktop {
 public:
  explicit GtkDesktop(DesktopOptions options) : m_options(std::move(options)) {
    m_context = webkit_web_context_get_default();
    // A few small pages from our own archive and the local API: no memory cache of pages and
    // resources, no page cache for going back, and no disk cache in the network process. The
    // default model (a web browser's) kept megabytes in each web process for nothing.
    webkit_web_context_set_cache_model(m_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(m_context, m_options.page_scheme.c_str(),
                                           &GtkDesktop::on_page_request, this, nullptr);
    m_icon = pixbuf_from_png(m_options.icon_png);
  }

  ~GtkDesktop() override {
    for (auto& [label, window] : m_windows) {
      g_signal_handlers_disconnect_by_data(window->window, window.get());
      gtk_widget_destroy(window->window);
    }
    if (m_icon) g_object_unref(m_icon);
  }

  std::optional<std::string> create_window(const WindowSpec& spec) override {
    if (m_windows.count(spec.label)) return "a window labelled '" + spec.label + "' exists";
    if (!plain_name(m_options.message_channel)) {
      return "the message channel '" + m_options.message_channel + "' is not a plain name";
    }
    auto window = std::make_unique<Window>();
    window->owner = this;
    window->label = spec.label;

    // The channel lives in a script world of its own (see kBridgeWorld), where only our relay runs.
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    const std::string signal = "script-message-received::" + m_options.message_channel;
    g_signal_connect(manager, signal.c_str(), G_CALLBACK(&GtkDesktop::on_script_message),
                     window.get());
    if (!webkit_user_content_manager_register_script_message_handler_in_world(
            manager, m_options.message_channel.c_str(), kBridgeWorld)) {
      g_object_unref(manager);
      return "cannot register the message channel '" + m_options.message_channel + "'";
    }
    std::vector<const gchar*> allow;
    for (const auto& pattern : m_options.script_allow_list) allow.push_back(pattern.c_str());
    allow.push_back(nullptr);
    // The relay first, so that it listens before anything of the page can post.
    const std::string relay_source = bridge_script_for(kRelayScript, m_options.message_channel);
    WebKitUserScript* relay = webkit_user_script_new_for_world(
        relay_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow.data(), nullptr);
    webkit_user_content_manager_add_script(manager, relay);
    webkit_user_script_unref(relay);
    const std::string page_script =
        bridge_script_for(kChannelScript, m_options.message_channel) + m_options.page_script;
    WebKitUserScript* script =
        webkit_user_script_new(page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);

    GtkWidget* view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context,
                                                     "user-content-manager", manager, nullptr));
    g_object_unref(manager);  // the view holds it
    window->view = WEBKIT_WEB_VIEW(view_widget);
    window->manager = manager;
    // Our pages are a few small panels that change once a second at most: drawn by the CPU they
    // cost less than through OpenGL, whose driver (under Mesa, a whole LLVM) each web process
    // would load and keep, and whose compositor wakes for every display frame while anything
    // changes.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(window->view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    GtkWidget* gtk_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    window->window = gtk_window;
    gtk_window_set_title(GTK_WINDOW(gtk_window), spec.title.c_str());
    gtk_window_set_decorated(GTK_WINDOW(gtk_window), spec.decorations);
    gtk_window_set_resizable(GTK_WINDOW(gtk_window), spec.resizable);
    gtk_window_set_default_size(GTK_WINDOW(gtk_window), spec.size.width, spec.size.height);
    if (m_icon) gtk_window_set_icon(GTK_WINDOW(gtk_window), m_icon);
    GdkGeometry hints{};
    int hint_mask = 0;
    if (spec.min_size) {
      hints.min_width = spec.min_size->width;
      hints.min_height = spec.min_size->height;
      hint_mask |= GDK_HINT_MIN_SIZE;
    }
    if (spec.max_size) {
      hints.max_width = spec.max_size->width;
      hints.max_height = spec.max_size->height;
      hint_mask |= GDK_HINT_MAX_SIZE;
    }
    if (hint_mask) {
      gtk_window_set_geometry_hints(GTK_WINDOW(gtk_window), nullptr, &hints,
                                    static_cast<GdkWindowHints>(hint_mask));
    }
    // A window that cannot be resized takes its content's requested size, not the default size.
    if (!spec.resizable) {
      gtk_widget_set_size_request(view_widget, spec.size.width, spec.size.height);
    }
    if (spec.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(gtk_window);
      GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
      if (visual) gtk_widget_set_visual(gtk_window, visual);
      gtk_widget_set_app_paintable(gtk_window, TRUE);
      GdkRGBA clear = {0, 0, 0, 0};
      webkit_web_view_set_background_color(window->view, &clear);
    }
    gtk_container_add(GTK_CONTAINER(gtk_window), view_widget);

    Window* data = window.get();
    g_signal_connect(gtk_window, "delete-event", G_CALLBACK(&GtkDesktop::on_delete), data);
    g_signal_connect(gtk_window, "destroy", G_CALLBACK(&GtkDesktop::on_destroy), data);
    g_signal_connect(gtk_window, "hide", G_CALLBACK(&GtkDesktop::on_hide), data);
    g_signal_connect(gtk_window, "window-state-event", G_CALLBACK(&GtkDesktop::on_window_state),
                     data);
    g_signal_connect(view_widget, "button-press-event", G_CALLBACK(&GtkDesktop::on_button_press),
                     data);
    g_signal_connect(view_widget, "button-release-event",
                     G_CALLBACK(&GtkDesktop::on_button_release), data);
    g_signal_connect(view_widget, "decide-policy", G_CALLBACK(&GtkDesktop::on_decide_policy), data);
    g_signal_connect(view_widget, "create", G_CALLBACK(&GtkDesktop::on_create), data);
    g_signal_connect(view_widget, "web-process-terminated",
                     G_CALLBACK(&GtkDesktop::on_web_process_terminated), data);

    webkit_web_view_load_uri(window->view, spec.url.c_str());
    gtk_widget_show(view_widget);
    if (spec.visible) gtk_widget_show(gtk_window);
    m_windows.emplace(spec.label, std::move(window));
    return std::nullopt;
  }

  void destroy_window(const std::string& label) override {
    // on_destroy forgets the window; the view goes with its toplevel, and the web process that
    // served only this view ends.
    if (Window* w = find(label)) gtk_widget_destroy(w->window);
  }

  bool has_window(const std::string& label) const override { return m_windows.count(label) != 0; }

  WindowState window_state(const std::string& label) const override {
    WindowState state;
    if (const Window* w = find(label)) {
      state.visible = gtk_widget_get_visible(w->window);
      state.minimized = w->minimized;
      state.focused = gtk_window_is_active(GTK_WINDOW(w->window));
      state.always_on_top = w->always_on_top;
    }
    return state;
  }

  void show(const std::string& label) override {
    if (Window* w = find(label)) gtk_widget_show(w->window);
  }
  void hide(const std::string& label) override {
    if (Window* w = find(label)) gtk_widget_hide(w->window);
  }
  void minimize(const std::string& label) override {
    if (Window* w = find(label)) gtk_window_iconify(GTK_WINDOW(w->window));
  }
  void unminimize(const std::string& label) override {
    if (Window* w = find(label)) gtk_window_deiconify(GTK_WINDOW(w->window));
  }
  void focus(const std::string& label) override {
    if (Window* w = find(label)) gtk_window_present(GTK_WINDOW(w->window));
  }
  void set_always_on_top(const std::string& label, bool on) override {
    if (Window* w = find(label)) {
      gtk_window_set_keep_above(GTK_WINDOW(w->window), on);
      w->always_on_top = on;
    }
  }

  void begin_drag(const std::string& label) override {
    Window* w = find(label);
    if (!w || !w->press.held) return;
    w->press.held = false;
    gtk_window_begin_move_drag(GTK_WINDOW(w->window), static_cast<gint>(w->press.button),
                               w->press.root_x, w->press.root_y, w->press.time);
  }

  void evaluate_script(const std::string& label, const std::string& script) override {
    if (Window* w = find(label)) {
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    }
  }

  void call_async_function(
      const std::string& label, const std::string& body, const std::string& argument,
      std::function<void(std::optional<std::string>, std::string)> done) override {
    Window* w = find(label);
    if (!w) {
      done(std::nullopt, "no window labelled '" + label + "'");
      return;
    }
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "argument", g_variant_new_string(argument.c_str()));
    auto* callback =
        new std::function<void(std::optional<std::string>, std::string)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        w->view, body.c_str(), -1, g_variant_builder_end(&args), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(std::optional<std::string>, std::string)>> done(
              static_cast<std::function<void(std::optional<std::string>, std::string)>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            std::string text = error ? error->message : "script failed";
            if (error) g_error_free(error);
            (*done)(std::nullopt, text);
            return;
          }
          gchar* text =
              jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
          std::string out = text ? text : "null";
          g_free(text);
          g_object_unref(value);
          (*done)(out, {});
        },
        callback);
  }

  void watch_readable(int fd, std::function<bool()> on_readable) override {
    auto* callback = new std::function<bool()>(std::move(on_readable));
    g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
        [](gint, GIOCondition, gpointer data) -> gboolean {
          return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_CONTINUE
                                                                : G_SOURCE_REMOVE;
        },
        callback, [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
  }

  void dispatch(std::function<void()> task) override {
    auto* callback = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        callback, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void dispatch_after(std::chrono::milliseconds delay, std::function<void()> task) override {
    auto* callback = new std::function<void()>(std::move(task));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::max<int64_t>(0, delay.count())),
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        callback, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  int run() override {
    gtk_main();
    return m_exit_code;
  }

  void quit(int exit_code) override {
    m_exit_code = exit_code;
    gtk_main_quit();
  }

 private:
  Window* find(const std::string& label) const {
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : it->second.get();
  }

  static void on_page_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* desktop = static_cast<GtkDesktop*>(self);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const std::string origin = desktop->m_options.page_scheme + "://localhost/";
    std::optional<PageResponse> page;
    if (uri.compare(0, origin.size(), origin) == 0 && desktop->m_options.serve_page) {
      std::string path = uri.substr(origin.size());
      path = path.substr(0, path.find_first_of("?#"));
      page = desktop->m_options.serve_page(path);
    }
    if (!page) {
      GError* error =
          g_error_new_literal(g_quark_from_static_string("vornell-pages"), 404, "Not Found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // WebKit takes a bare MIME type here; the pages name their character set themselves.
    std::string type = page->content_type.substr(0, page->content_type.find(';'));
    GInputStream* stream = g_memory_input_stream_new_from_data(
        page->bytes.data(), static_cast<gssize>(page->bytes.size()), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(page->bytes.size()),
                                     type.c_str());
    g_object_unref(stream);
  }

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer data) {
    auto* w = static_cast<Window*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    // Only the relay in the top frame posts here (see kBridgeWorld), so the main frame's address
    // is the sender's. While a navigation is under way the view may already report the next
    // address: a message of the page that is leaving then counts as the next one's, which the shell
    // refuses unless that is one of our pages too.
    const gchar* uri = webkit_web_view_get_uri(w->view);
    std::string message = text ? text : "";
    g_free(text);
    if (w->owner->m_options.on_message) {
      w->owner->m_options.on_message(w->label, uri ? uri : "", message);
    }
  }

  // A web process that crashed or was killed (by the system when memory ran short) takes its page
  // with it, and the window would stay blank. The page is loaded again, in a new process, and reads
  // what it shows from the local API; a page that keeps crashing is loaded at most once every few
  // seconds.
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason why,
                                        gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (why == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;  // we ended it
    const auto now = std::chrono::steady_clock::now();
    const bool soon_again = w->last_reload && now - *w->last_reload < kReloadPause;
    log_error("Window '", w->label, "': its page ended (",
              why == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crashed",
              "); loading it again", soon_again ? " in a few seconds" : "", ".");
    w->last_reload = now;
    // The timer holds a reference on the view, so that a window destroyed meanwhile is harmless.
    const std::chrono::milliseconds delay =
        soon_again ? kReloadPause : std::chrono::milliseconds{0};
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        [](gpointer v) -> gboolean {
          webkit_web_view_reload(WEBKIT_WEB_VIEW(v));
          return G_SOURCE_REMOVE;
        },
        g_object_ref(view), g_object_unref);
  }

  // Closing through the window manager (Alt+F4) hides: the windows live as long as the program.
  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
    gtk_widget_hide(widget);
    return TRUE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // The view and its content manager may outlive the window for a moment; nothing of theirs
    // may reach the record that goes now.
    g_signal_handlers_disconnect_by_data(w->window, w);
    g_signal_handlers_disconnect_by_data(w->view, w);
    g_signal_handlers_disconnect_by_data(w->manager, w);
    GtkDesktop* owner = w->owner;
    const std::string label = w->label;
    owner->m_windows.erase(label);  // frees w
  }

  static void on_hide(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (w->owner->m_options.on_hidden) w->owner->m_options.on_hidden(w->label);
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
  }

  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
      w->press = PointerPress{true, event->button, static_cast<gint>(event->x_root),
                              static_cast<gint>(event->y_root), event->time};
    }
    return FALSE;
  }

  static gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (event->button == w->press.button) w->press.held = false;
    return FALSE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
    auto* w = static_cast<Window*>(data);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const gchar* uri = webkit_uri_request_get_uri(request);
    if (uri && w->owner->m_options.on_new_window) w->owner->m_options.on_new_window(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // No page opens windows of its own.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  DesktopOptions m_options;
  WebKitWebContext* m_context = nullptr;
  GdkPixbuf* m_icon = nullptr;
  std::map<std::string, std::unique_ptr<Window>> m_windows;
  int m_exit_code = 0;
};

}  // namespace

void prepare_desktop_environment() {
  // WebKit's watch on memory pressure polls whether or not anything is shown: our process reads
  // /proc/meminfo a byte a read every 5 s, and each web process parses the whole of
  // /proc/self/smaps every 30 s. That was most of what vornell cost in the tray with no stream
  // (0.09 of 0.16 CPU s a minute). It exists to make big sites give memory back when the system
  // runs short; our two pages hold a few megabytes. A user who sets the variable keeps their value.
  ::setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", /*overwrite=*/0);
}

std::unique_ptr<Desktop> create_desktop(DesktopOptions options, std::string* error) {
  // The windows' WM_CLASS is ("vornell", "Vornell") whatever the executable is called; the
  // installed desktop entry names that class (StartupWMClass) so docks group our windows under it.
  g_set_prgname("vornell");
  if (!gtk_init_check(nullptr, nullptr)) {
    if (error) *error = "cannot open a display (is DISPLAY or WAYLAND_DISPLAY set?)";
    return nullptr;
  }
  return std::make_unique<GtkDesktop>(std::move(options));
}

}  // namespace vornell::platform
