#pragma once
// The desktop: frameless windows that show the program's own pages in a webview, a message channel
// from the pages' scripts to native code (and scripts back into the pages), and the UI thread's
// event loop. Every call except dispatch() belongs on the UI thread: the thread that created the
// desktop and runs run().

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornell::platform {

struct WindowSize {
  int width = 0;
  int height = 0;
};

struct WindowSpec {
  std::string label;
  std::string title;
  std::string url;
  WindowSize size;
  std::optional<WindowSize> min_size;
  std::optional<WindowSize> max_size;
  bool resizable = true;
  bool decorations = false;
  bool transparent = false;
  bool visible = true;
};

// What a window reports about itself; what cannot be told counts as false.
struct WindowState {
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  bool always_on_top = false;
};

struct PageResponse {
  std::string_view bytes;  // must stay valid for the whole run (the embedded page archive)
  std::string content_type;
};

struct DesktopOptions {
  // Pages are loaded from page_scheme://localhost/<path> and answered by serve_page.
  std::string page_scheme;
  std::function<std::optional<PageResponse>(const std::string& path)> serve_page;
  // Runs at document start in the top frame of every page whose address matches one of
  // script_allow_list (WebKit URL patterns), and reaches native code through
  // window.webkit.messageHandlers.<message_channel> (a plain name). Nothing that a sub-frame's
  // scripts post reaches on_message, whatever the frame's origin.
  std::string page_script;
  std::vector<std::string> script_allow_list;
  std::string message_channel;
  // A message from the top frame of a window's page, with that page's address.
  std::function<void(const std::string& label, const std::string& page_uri,
                     const std::string& message)>
      on_message;
  // A link that a page wants opened in a new window (target=_blank, window.open).
  std::function<void(const std::string& uri)> on_new_window;
  // A window was hidden: by the program, or closed through the system (Alt+F4, the taskbar),
  // which hides too.
  std::function<void(const std::string& label)> on_hidden;
  std::string icon_png;  // the windows' icon
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Creates the window and starts loading its page. Error text, or nullopt.
  virtual std::optional<std::string> create_window(const WindowSpec& spec) = 0;
  // Closes the window and lets its webview go, and with it the web process behind it; the page's
  // state (unsaved input) goes too. A missing window is ignored.
  virtual void destroy_window(const std::string& label) = 0;
  virtual bool has_window(const std::string& label) const = 0;
  // Missing windows are ignored by every window operation.
  virtual WindowState window_state(const std::string& label) const = 0;
  virtual void show(const std::string& label) = 0;
  virtual void hide(const std::string& label) = 0;
  virtual void minimize(const std::string& label) = 0;
  virtual void unminimize(const std::string& label) = 0;
  virtual void focus(const std::string& label) = 0;
  virtual void set_always_on_top(const std::string& label, bool on) = 0;
  // Lets the user move the window with the pointer button that is down in it (from a title bar).
  virtual void begin_drag(const std::string& label) = 0;

  virtual void evaluate_script(const std::string& label, const std::string& script) = 0;
  // Runs `body` as an async function with one string argument `argument`; `done` receives the
  // returned string, or an error text.
  virtual void call_async_function(
      const std::string& label, const std::string& body, const std::string& argument,
      std::function<void(std::optional<std::string> result, std::string error)> done) = 0;

  // Calls `on_readable` on the UI thread whenever `fd` has data (or has reached its end), until it
  // returns false.
  virtual void watch_readable(int fd, std::function<bool()> on_readable) = 0;
  // Runs `task` on the UI thread soon; callable from any thread, never waits.
  virtual void dispatch(std::function<void()> task) = 0;
  // Runs `task` on the UI thread once `delay` has passed. UI thread only.
  virtual void dispatch_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;

  // Runs the event loop until quit(); returns the code given to quit().
  virtual int run() = 0;
  virtual void quit(int exit_code) = 0;
};

// Sets what the webview reads from the environment once, for the program and its web processes.
// Call first thing in the program, before any other thread starts (changing the environment is
// not safe while another thread may read it).
void prepare_desktop_environment();

// Connects to the display. nullptr and the reason when that fails (no display).
std::unique_ptr<Desktop> create_desktop(DesktopOptions options, std::string* error);

}  // namespace vornell::platform
