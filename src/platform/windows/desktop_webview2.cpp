// The desktop on Win32 and WebView2: one top-level window with one WebView2 controller per window
// label, pages from the page archive answered through WebResourceRequested, a document-start
// script that gives the pages the same message channel as WebKit's
// (window.webkit.messageHandlers.<channel>.postMessage), and a hidden message-only window as the
// one way onto the UI thread.
//
// WebView2 cannot load a custom scheme without registering it through interfaces we do not
// declare, so the pages' origin "<scheme>://localhost" is served as "http://<scheme>.localhost"
// (Chromium treats *.localhost as a secure context and never resolves it). Addresses are turned
// back into the "<scheme>://localhost" form before the shell sees them, so the shell's checks are
// the same on both desktops.
//
// Environment and controllers are created asynchronously by WebView2; what the shell asks of a
// window before its controller is ready waits in the window's queue and runs in order then.

#include <windows.h>

#include <io.h>
#include <objbase.h>
#include <shlwapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <set>

#include "base/log.h"
#include "platform/alert.h"
#include "platform/desktop.h"
#include "platform/windows/webview2_abi.h"
#include "platform/windows/webview2_runtime.h"
#include "platform/windows/window_placement.h"

namespace vornell::platform {
namespace {

using namespace webview2;

constexpr wchar_t kWindowClass[] = L"VornellDesktopWindow";
constexpr wchar_t kDispatchClass[] = L"VornellDesktopDispatch";
constexpr UINT kRunTasks = WM_APP + 1;
// How long start-up waits for WebView2 to start its browser process.
constexpr DWORD kEnvironmentTimeoutMs = 60'000;
// A new window's distance from the corner of the work area, before scaling.
constexpr int kCornerMargin = 16;
// Anonymous pipes cannot be waited on: a watched pipe is looked at this often.
constexpr DWORD kPipePollMs = 10;

// The page messages and the results of call_async_function share WebView2's one channel; the
// first character tells them apart.
constexpr char kPageMessageMark = 'm';
constexpr char kAsyncResultMark = 'r';

// ---------------------------------------------------------------------------------------------
// COM plumbing

// A COM reference that is released when it goes.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  explicit ComRef(T* adopted) : m_ptr(adopted) {}
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ComRef(ComRef&& other) noexcept : m_ptr(std::exchange(other.m_ptr, nullptr)) {}
  ComRef& operator=(ComRef&& other) noexcept {
    if (this != &other) {
      reset();
      m_ptr = std::exchange(other.m_ptr, nullptr);
    }
    return *this;
  }
  ~ComRef() { reset(); }

  // Every COM object starts with IUnknown's table, whatever interface it is seen through.
  static void add_ref(T* p) {
    if (p) reinterpret_cast<IUnknown*>(p)->AddRef();
  }
  void reset() {
    if (m_ptr) reinterpret_cast<IUnknown*>(std::exchange(m_ptr, nullptr))->Release();
  }
  T* get() const { return m_ptr; }
  T** put() {
    reset();
    return &m_ptr;
  }
  T* operator->() const { return m_ptr; }
  explicit operator bool() const { return m_ptr != nullptr; }

 private:
  T* m_ptr = nullptr;
};

// A string that WebView2 handed over (CoTaskMemAlloc'ed), as UTF-8, and freed.
std::string take_string(LPWSTR text) {
  if (!text) return {};
  std::string out = narrow(text);
  CoTaskMemFree(text);
  return out;
}

// Our side of a completion or event handler: the interface's table first, then a count and the
// function that does the work. Standard layout, so the interface pointer is the object's address.
template <typename Interface, typename... Args>
struct Callback {
  Interface face;
  LONG refs;
  const IID* iid;
  std::function<void(Args...)>* work;

  // A new handler with one reference, which the caller gives up after handing it to WebView2.
  static ComRef<Interface> create(const IID& iid, std::function<void(Args...)> work) {
    auto* callback =
        new Callback{{&kTable}, 1, &iid, new std::function<void(Args...)>(std::move(work))};
    return ComRef<Interface>(&callback->face);
  }

 private:
  static Callback* self(Interface* face) { return reinterpret_cast<Callback*>(face); }

  static HRESULT STDMETHODCALLTYPE query(Interface* face, REFIID riid, void** out) {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, kIidUnknown) || IsEqualIID(riid, *self(face)->iid)) {
      add_ref(face);
      *out = face;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  static ULONG STDMETHODCALLTYPE add_ref(Interface* face) {
    return static_cast<ULONG>(InterlockedIncrement(&self(face)->refs));
  }
  static ULONG STDMETHODCALLTYPE release(Interface* face) {
    const LONG left = InterlockedDecrement(&self(face)->refs);
    if (left == 0) {
      delete self(face)->work;
      delete self(face);
    }
    return static_cast<ULONG>(left);
  }
  static HRESULT STDMETHODCALLTYPE invoke(Interface* face, Args... args) {
    (*self(face)->work)(args...);
    return S_OK;
  }

  static constexpr HandlerVtbl<Interface, Args...> kTable = {{&query, &add_ref, &release}, &invoke};
};

using EnvironmentCompleted = Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                      HRESULT, ICoreWebView2Environment*>;
using ControllerCompleted = Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                     HRESULT, ICoreWebView2Controller*>;
using ScriptAdded =
    Callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>;
using ScriptExecuted = Callback<ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>;
using MessageReceived = Callback<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                                 ICoreWebView2WebMessageReceivedEventArgs*>;
using NewWindowRequested = Callback<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                    ICoreWebView2NewWindowRequestedEventArgs*>;
using ResourceRequested = Callback<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                                   ICoreWebView2WebResourceRequestedEventArgs*>;

std::string hresult_text(HRESULT hr) {
  char buffer[16];
  snprintf(buffer, sizeof buffer, "0x%08lX", static_cast<unsigned long>(hr));
  return buffer;
}

// ---------------------------------------------------------------------------------------------
// Addresses and scripts

// A JavaScript string literal (also valid JSON) holding `text`.
std::string js_string(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char escape[8];
      snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else if (c == 0xE2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 end a line inside older JavaScript string literals.
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// "<scheme>://localhost/..." as the pages have it and "http://<scheme>.localhost/..." as WebView2
// loads it.
struct PageOrigins {
  std::string page;    // "vornell://localhost/"
  std::string served;  // "http://vornell.localhost/"

  explicit PageOrigins(const std::string& scheme)
      : page(scheme + "://localhost/"), served("http://" + scheme + ".localhost/") {}

  std::string to_served(const std::string& uri) const {
    return uri.compare(0, page.size(), page) == 0 ? served + uri.substr(page.size()) : uri;
  }
  std::string to_page(const std::string& uri) const {
    return uri.compare(0, served.size(), served) == 0 ? page + uri.substr(served.size()) : uri;
  }
};

// A WebKit URL pattern ("vornell://localhost/*": '*' matches anything) as a regular expression
// over the served address.
std::string pattern_regex(const std::string& pattern) {
  std::string out = "^";
  for (char c : pattern) {
    if (c == '*') {
      out += ".*";
    } else if (std::string_view("\\^$.|?+()[]{}/").find(c) != std::string_view::npos) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out + "$";
}

// The script every document starts with. First the channel, in the top frame only (iframes have
// chrome.webview too, but what they post never reaches the view's handler; what a page that is not
// ours posts is dropped on arrival); then, only on the allowed addresses, the page script.
// A top-level throw ends the injected script there, so the page script still runs at the global
// scope, exactly as WebKit runs a user script.
std::string document_start_script(const DesktopOptions& options, const PageOrigins& origins) {
  std::string allowed = "[";
  for (const auto& pattern : options.script_allow_list) {
    if (allowed.size() > 1) allowed += ",";
    allowed += "new RegExp(" + js_string(pattern_regex(origins.to_served(pattern))) + ")";
  }
  allowed += "]";
  std::string script;
  script += "(function () {\n";
  script += "  if (window.top !== window || !window.chrome || !window.chrome.webview) return;\n";
  script += "  var host = window.chrome.webview;\n";
  script += "  var webkit = window.webkit || (window.webkit = {});\n";
  script += "  var handlers = webkit.messageHandlers || (webkit.messageHandlers = {});\n";
  script += "  handlers[" + js_string(options.message_channel) + "] = Object.freeze({\n";
  script += "    postMessage: function (message) {\n";
  script += "      if (typeof message === 'string') host.postMessage('m' + message);\n";
  script += "    }\n";
  script += "  });\n";
  script += "})();\n";
  script += "if (window.top !== window || !" + allowed +
            ".some(function (re) { return re.test(location.href); })) {\n";
  script += "  throw 'vornell: no page script for ' + location.href;\n";
  script += "}\n";
  script += options.page_script;
  return script;
}

// Runs `body` as an async function of `argument` and posts its outcome back with `id`; the
// script's own value says that it started (a body that does not parse gives none).
std::string async_call_script(uint64_t id, const std::string& body, const std::string& argument) {
  std::string script;
  script += "(function () {\n";
  script += "  var post = function (kind, text) {\n";
  script +=
      "    window.chrome.webview.postMessage('r" + std::to_string(id) + ":' + kind + text);\n";
  script += "  };\n";
  script += "  var run = async function (argument) {\n" + body + "\n  };\n";
  script += "  Promise.resolve().then(function () { return run(" + js_string(argument) + "); })\n";
  script += "    .then(function (value) {\n";
  script += "      if (typeof value === 'string') return post('v', value);\n";
  script += "      var json = JSON.stringify(value === undefined ? null : value);\n";
  script += "      post('v', json === undefined ? 'null' : json);\n";
  script += "    }, function (error) {\n";
  script +=
      "      post('e', String(error && error.message !== undefined ? error.message : error));\n";
  script += "    });\n";
  script += "  return 'started';\n";
  script += "})()";
  return script;
}

// ---------------------------------------------------------------------------------------------
// Windows

class WebView2Desktop;

using AsyncDone = std::function<void(std::optional<std::string>, std::string)>;

struct Window {
  WebView2Desktop* owner = nullptr;
  std::string label;
  HWND hwnd = nullptr;
  DWORD style = 0;
  DWORD ex_style = 0;
  std::optional<WindowSize> min_size;  // client sizes in physical pixels
  std::optional<WindowSize> max_size;
  bool transparent = false;
  bool always_on_top = false;

  ComRef<ICoreWebView2Controller> controller;
  ComRef<ICoreWebView2> view;
  std::string failure;                        // why the view could not be made
  std::vector<std::function<void()>> queued;  // waits for the view
  std::map<uint64_t, AsyncDone> calls;        // call_async_function results not yet posted
  uint64_t next_call = 1;

  bool ready() const { return static_cast<bool>(view); }
};

double dpi_scale() {
  HDC screen = GetDC(nullptr);
  const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSX) : 96;
  if (screen) ReleaseDC(nullptr, screen);
  return dpi > 0 ? dpi / 96.0 : 1.0;
}

WindowSize scaled(WindowSize size, double scale) {
  return {static_cast<int>(size.width * scale + 0.5), static_cast<int>(size.height * scale + 0.5)};
}

// The outer size of a window whose client area is `client`.
SIZE outer_size(WindowSize client, DWORD style, DWORD ex_style) {
  RECT rect{0, 0, client.width, client.height};
  AdjustWindowRectEx(&rect, style, FALSE, ex_style);
  return {rect.right - rect.left, rect.bottom - rect.top};
}

HICON icon_from_png(const std::string& png, int size) {
  if (png.empty()) return nullptr;
  // Icon resources may hold PNG images since Windows Vista; 0x00030000 is the icon format version.
  return CreateIconFromResourceEx(reinterpret_cast<PBYTE>(const_cast<char*>(png.data())),
                                  static_cast<DWORD>(png.size()), TRUE, 0x00030000, size, size,
                                  LR_DEFAULTCOLOR);
}

// What the streamer is told when there are no windows: why, what still works, and where the
// runtime comes from.
Alert no_webview_alert(const std::string& reason) {
  return {"vornell: no windows without WebView2",
          "vornell cannot show its windows: " + reason +
              ".\n\nThe stream keeps running: the delay, the destinations, the local API (Stream "
              "Deck, the dock in OBS) and the tray icon work as usual.\n\nTo get the windows, "
              "install the Microsoft Edge WebView2 Runtime (the \"Evergreen Bootstrapper\" from "
              "https://developer.microsoft.com/microsoft-edge/webview2/), then start vornell "
              "again."};
}

class WebView2Desktop final : public Desktop {
 public:
  // Without a runtime (`runtime` empty, `no_webview` the reason) the desktop has no windows but
  // everything else: the event loop, dispatch(), the watches, so the tray and the hotkeys work.
  WebView2Desktop(DesktopOptions options, std::optional<RuntimeEntry> runtime,
                  std::string no_webview)
      : m_options(std::move(options)),
        m_origins(m_options.page_scheme),
        m_runtime(runtime.value_or(RuntimeEntry{})),
        m_no_webview(std::move(no_webview)) {
    m_start_script = widen(document_start_script(m_options, m_origins));
    m_big_icon = icon_from_png(m_options.icon_png, GetSystemMetrics(SM_CXICON));
    m_small_icon = icon_from_png(m_options.icon_png, GetSystemMetrics(SM_CXSMICON));
  }

  ~WebView2Desktop() override {
    m_stopping = true;
    for (auto& watch : m_watches) {
      if (watch.joinable()) watch.join();
    }
    for (auto& [label, window] : m_windows) {
      if (window->controller) window->controller->lpVtbl->Close(window->controller.get());
      window->view.reset();
      window->controller.reset();
      SetWindowLongPtrW(window->hwnd, GWLP_USERDATA, 0);
      DestroyWindow(window->hwnd);
    }
    m_windows.clear();
    m_environment.reset();
    if (m_dispatch_hwnd) DestroyWindow(m_dispatch_hwnd);
    if (m_big_icon) DestroyIcon(m_big_icon);
    if (m_small_icon) DestroyIcon(m_small_icon);
    // The runtime's DLL stays loaded: the browser process may still call back into it.
  }

  // Creates the hidden window, then the WebView2 environment, waiting for it on a message loop
  // of its own. Without the hidden window there is no desktop; without an environment there is
  // one without windows (no_webview() says why).
  Result<void> start() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW dispatch_class{};
    dispatch_class.cbSize = sizeof dispatch_class;
    dispatch_class.lpfnWndProc = &WebView2Desktop::dispatch_proc;
    dispatch_class.hInstance = instance;
    dispatch_class.lpszClassName = kDispatchClass;
    RegisterClassExW(&dispatch_class);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.style = CS_HREDRAW | CS_VREDRAW;
    window_class.lpfnWndProc = &WebView2Desktop::window_proc;
    window_class.hInstance = instance;
    window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    // Where a see-through page shows the window itself: real transparency would need a
    // composition controller, which we do not declare.
    window_class.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    window_class.lpszClassName = kWindowClass;
    RegisterClassExW(&window_class);

    m_dispatch_hwnd = CreateWindowExW(0, kDispatchClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                      instance, this);
    if (!m_dispatch_hwnd) {
      return Error{"cannot create the dispatch window (error " + std::to_string(GetLastError()) +
                   ")"};
    }

    if (!m_no_webview.empty()) return ok();
    // A first start can fail where a second succeeds (the runtime updating itself, a browser
    // process of an earlier run still ending): one more try before going without windows.
    auto created = create_environment();
    if (!created) {
      log_error("WebView2: ", created.error(), "; trying once more");
      created = create_environment();
    }
    if (!created) m_no_webview = created.error();
    return ok();
  }

  // Whether the windows can be shown; the reason they cannot otherwise.
  const std::string& no_webview() const { return m_no_webview; }

  Result<void> create_environment() {
    // Shared with the handler, which WebView2 may still call after a timeout has ended start().
    struct Outcome {
      bool finished = false;
      HRESULT result = E_FAIL;
      ComRef<ICoreWebView2Environment> environment;
    };
    auto outcome = std::make_shared<Outcome>();
    auto handler = EnvironmentCompleted::create(
        kIidEnvironmentCompletedHandler,
        [outcome](HRESULT hr, ICoreWebView2Environment* environment) {
          outcome->result = environment ? hr : (FAILED(hr) ? hr : E_POINTER);
          if (SUCCEEDED(outcome->result)) {
            ComRef<ICoreWebView2Environment>::add_ref(environment);
            outcome->environment = ComRef<ICoreWebView2Environment>(environment);
          }
          outcome->finished = true;
        });
    const std::wstring data_folder = user_data_folder();
    const HRESULT started = m_runtime.create_environment(
        true, kRuntimeKindInstalled, data_folder.empty() ? nullptr : data_folder.c_str(), nullptr,
        handler.get());
    if (FAILED(started)) {
      return Error{"WebView2 did not start (" + hresult_text(started) + ")"};
    }
    const ULONGLONG deadline = GetTickCount64() + kEnvironmentTimeoutMs;
    std::optional<int> quit_code;  // not ours to take: run() sees it again
    while (!outcome->finished && GetTickCount64() < deadline) {
      MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(deadline - GetTickCount64()),
                                QS_ALLINPUT);
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
          quit_code = static_cast<int>(msg.wParam);
          continue;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
    if (quit_code) PostQuitMessage(*quit_code);
    if (!outcome->finished) return Error{"WebView2 did not start within a minute"};
    if (FAILED(outcome->result)) {
      return Error{"WebView2 did not start (" + hresult_text(outcome->result) + ")"};
    }
    m_environment = std::move(outcome->environment);
    return ok();
  }

  std::optional<std::string> create_window(const WindowSpec& spec) override {
    if (has_window(spec.label)) return "a window labelled '" + spec.label + "' exists";
    if (!m_no_webview.empty()) {
      // Known by its label, so that the shell's operations on it are answered, but never shown.
      m_windowless.insert(spec.label);
      return std::nullopt;
    }
    auto window = std::make_shared<Window>();
    window->owner = this;
    window->label = spec.label;
    window->transparent = spec.transparent;

    // Frameless windows keep a system menu and a minimize box so that the taskbar can minimize
    // and restore them; resizable ones keep the sizing border.
    window->style =
        spec.decorations ? WS_OVERLAPPEDWINDOW : (WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX);
    if (!spec.resizable) window->style &= ~static_cast<DWORD>(WS_THICKFRAME | WS_MAXIMIZEBOX);
    if (spec.resizable && !spec.decorations) window->style |= WS_THICKFRAME;
    window->ex_style = WS_EX_APPWINDOW;

    const double scale = dpi_scale();
    if (spec.min_size) window->min_size = scaled(*spec.min_size, scale);
    if (spec.max_size) window->max_size = scaled(*spec.max_size, scale);
    const SIZE outer = outer_size(scaled(spec.size, scale), window->style, window->ex_style);
    const POINT origin = initial_origin(outer, !spec.resizable, scale);

    window->hwnd = CreateWindowExW(window->ex_style, kWindowClass, widen(spec.title).c_str(),
                                   window->style, origin.x, origin.y, outer.cx, outer.cy, nullptr,
                                   nullptr, GetModuleHandleW(nullptr), window.get());
    if (!window->hwnd) {
      return "cannot create the window (error " + std::to_string(GetLastError()) + ")";
    }
    if (m_big_icon) {
      SendMessageW(window->hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_big_icon));
    }
    if (m_small_icon) {
      SendMessageW(window->hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_small_icon));
    }

    std::weak_ptr<Window> weak = window;
    const std::wstring url = widen(m_origins.to_served(spec.url));
    auto handler = ControllerCompleted::create(
        kIidControllerCompletedHandler,
        [this, weak, url](HRESULT hr, ICoreWebView2Controller* controller) {
          auto w = weak.lock();
          if (!w) return;
          if (FAILED(hr) || !controller) {
            fail_window(*w, "WebView2 could not make the view (" +
                                hresult_text(FAILED(hr) ? hr : E_POINTER) + ")");
            return;
          }
          ComRef<ICoreWebView2Controller>::add_ref(controller);
          w->controller = ComRef<ICoreWebView2Controller>(controller);
          set_up_view(w, url);
        });
    const HRESULT hr = m_environment->lpVtbl->CreateCoreWebView2Controller(
        m_environment.get(), window->hwnd, handler.get());
    if (FAILED(hr)) {
      DestroyWindow(window->hwnd);
      return "WebView2 could not make the view (" + hresult_text(hr) + ")";
    }
    if (spec.visible) ShowWindow(window->hwnd, SW_SHOWNORMAL);
    m_windows.emplace(spec.label, std::move(window));
    return std::nullopt;
  }

  void destroy_window(const std::string& label) override {
    m_windowless.erase(label);
    auto it = m_windows.find(label);
    if (it == m_windows.end()) return;
    std::shared_ptr<Window> window = std::move(it->second);
    m_windows.erase(it);
    // Closing the controller ends the view; the browser ends the renderer process that served only
    // it. A controller still being made finds the window gone (its weak reference) and is dropped.
    if (window->controller) window->controller->lpVtbl->Close(window->controller.get());
    window->view.reset();
    window->controller.reset();
    // Answers still awaited from the page get one, as for a page that failed.
    for (auto& [id, done] : std::exchange(window->calls, {})) done(std::nullopt, "window closed");
    SetWindowLongPtrW(window->hwnd, GWLP_USERDATA, 0);
    DestroyWindow(window->hwnd);
  }

  bool has_window(const std::string& label) const override {
    return m_windows.count(label) != 0 || m_windowless.count(label) != 0;
  }

  WindowState window_state(const std::string& label) const override {
    WindowState state;
    if (const Window* w = find(label)) {
      state.visible = IsWindowVisible(w->hwnd) != FALSE;
      state.minimized = IsIconic(w->hwnd) != FALSE;
      state.focused = GetForegroundWindow() == w->hwnd;
      state.always_on_top = w->always_on_top;
    }
    return state;
  }

  void show(const std::string& label) override {
    if (m_windowless.count(label)) tell_no_webview();
    if (Window* w = find(label)) ShowWindow(w->hwnd, SW_SHOW);  // WM_SHOWWINDOW shows the view
  }
  void hide(const std::string& label) override {
    if (Window* w = find(label)) ShowWindow(w->hwnd, SW_HIDE);
  }
  void minimize(const std::string& label) override {
    if (Window* w = find(label)) ShowWindow(w->hwnd, SW_MINIMIZE);
  }
  void unminimize(const std::string& label) override {
    if (Window* w = find(label)) {
      if (IsIconic(w->hwnd)) ShowWindow(w->hwnd, SW_RESTORE);
    }
  }
  void focus(const std::string& label) override {
    if (m_windowless.count(label)) tell_no_webview();
    if (Window* w = find(label)) {
      if (IsIconic(w->hwnd)) ShowWindow(w->hwnd, SW_RESTORE);
      ShowWindow(w->hwnd, SW_SHOW);
      SetForegroundWindow(w->hwnd);
    }
  }
  void set_always_on_top(const std::string& label, bool on) override {
    if (Window* w = find(label)) {
      SetWindowPos(w->hwnd, on ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                   SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
      w->always_on_top = on;
    }
  }

  void begin_drag(const std::string& label) override {
    Window* w = find(label);
    if (!w) return;
    // Only while the primary button is still down: the page asks a moment after the press.
    const int primary = GetSystemMetrics(SM_SWAPBUTTON) ? VK_RBUTTON : VK_LBUTTON;
    if (!(GetAsyncKeyState(primary) & 0x8000)) return;
    POINT cursor{};
    GetCursorPos(&cursor);
    // The view holds the mouse capture; the move loop starts once this message handler returns.
    ReleaseCapture();
    PostMessageW(w->hwnd, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(cursor.x, cursor.y));
  }

  void evaluate_script(const std::string& label, const std::string& script) override {
    Window* w = find(label);
    if (!w) return;
    std::weak_ptr<Window> weak = m_windows[label];
    run_when_ready(*w, [weak, code = widen(script)] {
      auto window = weak.lock();
      if (!window || !window->ready()) return;
      window->view->lpVtbl->ExecuteScript(window->view.get(), code.c_str(), nullptr);
    });
  }

  void call_async_function(const std::string& label, const std::string& body,
                           const std::string& argument, AsyncDone done) override {
    Window* w = find(label);
    if (!w) {
      done(std::nullopt, m_windowless.count(label) ? m_no_webview
                                                   : "no window labelled '" + label + "'");
      return;
    }
    if (!w->failure.empty()) {
      done(std::nullopt, w->failure);
      return;
    }
    const uint64_t id = w->next_call++;
    w->calls.emplace(id, std::move(done));
    std::weak_ptr<Window> weak = m_windows[label];
    run_when_ready(*w, [weak, id, code = widen(async_call_script(id, body, argument))] {
      auto window = weak.lock();
      if (!window) return;
      auto started = ScriptExecuted::create(
          kIidExecuteScriptCompletedHandler, [weak, id](HRESULT hr, LPCWSTR result) {
            auto window = weak.lock();
            if (!window) return;
            if (SUCCEEDED(hr) && result && std::wstring_view(result) == L"\"started\"") return;
            settle(*window, id, std::nullopt,
                   FAILED(hr) ? "the script did not run (" + hresult_text(hr) + ")"
                              : "the script did not start (a syntax error?)");
          });
      const HRESULT hr =
          window->view->lpVtbl->ExecuteScript(window->view.get(), code.c_str(), started.get());
      if (FAILED(hr))
        settle(*window, id, std::nullopt, "the script did not run (" + hresult_text(hr) + ")");
    });
  }

  // Windows has no descriptors that can be waited on for pipes: a thread watches the handle
  // behind `fd` (a pipe is polled with PeekNamedPipe; anything else is waited on) and runs
  // `on_readable` on the UI thread, waiting for it before it looks again.
  void watch_readable(int fd, std::function<bool()> on_readable) override {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE) {
      log_error("Cannot watch descriptor ", fd, ": it has no handle");
      return;
    }
    auto callback = std::make_shared<std::function<bool()>>(std::move(on_readable));
    m_watches.emplace_back([this, handle, callback] {
      const bool is_pipe = GetFileType(handle) == FILE_TYPE_PIPE;
      while (!m_stopping) {
        bool ended = false;
        if (is_pipe) {
          DWORD waiting = 0;
          if (!PeekNamedPipe(handle, nullptr, 0, nullptr, &waiting, nullptr)) {
            ended = true;
          } else if (waiting == 0) {
            Sleep(kPipePollMs);
            continue;
          }
        } else if (WaitForSingleObject(handle, kPipePollMs) != WAIT_OBJECT_0) {
          continue;
        }
        auto answer = std::make_shared<std::promise<bool>>();
        auto again = answer->get_future();
        dispatch([callback, answer] { answer->set_value((*callback)()); });
        while (!m_stopping &&
               again.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        }
        if (m_stopping || !again.get()) return;
        // An ended stream stays "readable": do not spin on it.
        if (ended) Sleep(kPipePollMs);
      }
    });
  }

  void dispatch(std::function<void()> task) override {
    {
      std::lock_guard<std::mutex> lock(m_tasks_mutex);
      m_tasks.push_back(std::move(task));
    }
    PostMessageW(m_dispatch_hwnd, kRunTasks, 0, 0);
  }

  void dispatch_after(std::chrono::milliseconds delay, std::function<void()> task) override {
    const UINT_PTR id = m_next_timer++;
    m_timers.emplace(id, std::move(task));
    SetTimer(m_dispatch_hwnd, id, static_cast<UINT>(std::max<int64_t>(USER_TIMER_MINIMUM, delay.count())),
             nullptr);
  }

  int run() override {
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    return m_exit_code;
  }

  void quit(int exit_code) override {
    m_exit_code = exit_code;
    PostQuitMessage(exit_code);
  }

 private:
  // A person who asks for a window (the tray's "Show vornell") hears again why there is none.
  void tell_no_webview() const { show_alert(no_webview_alert(m_no_webview)); }

  // Centred, or at the bottom-right corner, of the work area of the monitor under the pointer
  // (where the person who started the program is looking).
  static POINT initial_origin(SIZE outer, bool fixed_size, double scale) {
    POINT cursor{};
    GetCursorPos(&cursor);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    if (GetMonitorInfoW(MonitorFromPoint(cursor, MONITOR_DEFAULTTOPRIMARY), &monitor)) {
      work = monitor.rcWork;
    }
    return win::window_origin(work, outer, fixed_size, static_cast<int>(kCornerMargin * scale));
  }

  static void set_view_visible(Window& w, bool visible) {
    if (w.controller) w.controller->lpVtbl->put_IsVisible(w.controller.get(), visible ? TRUE : FALSE);
  }

  Window* find(const std::string& label) const {
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : it->second.get();
  }

  static void settle(Window& w, uint64_t id, std::optional<std::string> value, std::string error) {
    auto it = w.calls.find(id);
    if (it == w.calls.end()) return;
    AsyncDone done = std::move(it->second);
    w.calls.erase(it);
    done(std::move(value), std::move(error));
  }

  void run_when_ready(Window& w, std::function<void()> task) {
    if (w.ready()) {
      task();
    } else if (w.failure.empty()) {
      w.queued.push_back(std::move(task));
    }
  }

  void fail_window(Window& w, const std::string& why) {
    log_error("Window '", w.label, "': ", why);
    w.failure = why;
    w.queued.clear();
    auto calls = std::move(w.calls);
    w.calls.clear();
    for (auto& [id, done] : calls) done(std::nullopt, why);
  }

  // The controller is there: size it, give it the document-start script and the handlers, load
  // the page, then run what waited.
  void set_up_view(const std::shared_ptr<Window>& w, const std::wstring& url) {
    ICoreWebView2Controller* controller = w->controller.get();
    if (FAILED(controller->lpVtbl->get_CoreWebView2(controller, w->view.put())) || !w->view) {
      fail_window(*w, "WebView2 gave no view");
      return;
    }
    fit_view(*w);
    controller->lpVtbl->put_IsVisible(controller, IsWindowVisible(w->hwnd) ? TRUE : FALSE);
    if (w->transparent) {
      ComRef<ICoreWebView2Controller2> second;
      if (SUCCEEDED(controller->lpVtbl->unknown.QueryInterface(
              controller, kIidController2, reinterpret_cast<void**>(second.put()))) &&
          second) {
        second->lpVtbl->put_DefaultBackgroundColor(second.get(), Color{0, 0, 0, 0});
      }
    }

    ICoreWebView2* view = w->view.get();
    std::weak_ptr<Window> weak = w;
    EventRegistrationToken token{};
    auto on_message = MessageReceived::create(
        kIidWebMessageReceivedEventHandler,
        [this, weak](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
          if (auto window = weak.lock()) on_web_message(*window, args);
        });
    view->lpVtbl->add_WebMessageReceived(view, on_message.get(), &token);
    auto on_new_window = NewWindowRequested::create(
        kIidNewWindowRequestedEventHandler,
        [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
          // No page opens windows of its own; the shell decides what to do with the link.
          args->lpVtbl->put_Handled(args, TRUE);
          LPWSTR uri = nullptr;
          if (SUCCEEDED(args->lpVtbl->get_Uri(args, &uri)) && uri) {
            const std::string link = m_origins.to_page(take_string(uri));
            if (m_options.on_new_window) m_options.on_new_window(link);
          }
        });
    view->lpVtbl->add_NewWindowRequested(view, on_new_window.get(), &token);
    const std::wstring filter = widen(m_origins.served + "*");
    view->lpVtbl->AddWebResourceRequestedFilter(view, filter.c_str(), kWebResourceContextAll);
    auto on_request = ResourceRequested::create(
        kIidWebResourceRequestedEventHandler,
        [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) { serve(args); });
    view->lpVtbl->add_WebResourceRequested(view, on_request.get(), &token);

    // The page is loaded once the script is in place, so that its first document has it.
    auto added = ScriptAdded::create(
        kIidAddScriptToExecuteOnDocumentCreatedCompletedHandler,
        [this, weak, url](HRESULT hr, LPCWSTR) {
          auto window = weak.lock();
          if (!window) return;
          if (FAILED(hr)) {
            fail_window(*window, "WebView2 refused the page script (" + hresult_text(hr) + ")");
            return;
          }
          window->view->lpVtbl->Navigate(window->view.get(), url.c_str());
          auto queued = std::move(window->queued);
          window->queued.clear();
          for (auto& task : queued) task();
        });
    const HRESULT hr = view->lpVtbl->AddScriptToExecuteOnDocumentCreated(
        view, m_start_script.c_str(), added.get());
    if (FAILED(hr)) fail_window(*w, "WebView2 refused the page script (" + hresult_text(hr) + ")");
  }

  void on_web_message(Window& w, ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR raw = nullptr;
    if (FAILED(args->lpVtbl->TryGetWebMessageAsString(args, &raw)) || !raw) return;
    const std::string text = take_string(raw);
    if (text.empty()) return;
    if (text[0] == kPageMessageMark) {
      // ICoreWebView2's WebMessageReceived is raised only for the top-level document's
      // window.chrome.webview.postMessage; an iframe's goes to ICoreWebView2Frame's own
      // WebMessageReceived, which we never subscribe to (and the channel's shim is made in the top
      // frame only). get_Source is the address of the document that sent the message, not the
      // view's, so a message that a page left behind while the view moved on is told by its own
      // address. Only our own pages' messages are passed on; the shell checks the address again.
      LPWSTR source = nullptr;
      if (FAILED(args->lpVtbl->get_Source(args, &source)) || !source) return;
      const std::string page_uri = m_origins.to_page(take_string(source));
      if (page_uri.compare(0, m_origins.page.size(), m_origins.page) != 0) return;
      if (m_options.on_message) m_options.on_message(w.label, page_uri, text.substr(1));
      return;
    }
    if (text[0] == kAsyncResultMark) {
      // "r<id>:v<value>" or "r<id>:e<error>"
      const size_t colon = text.find(':');
      if (colon == std::string::npos || colon + 1 >= text.size()) return;
      const uint64_t id = std::strtoull(text.c_str() + 1, nullptr, 10);
      const std::string rest = text.substr(colon + 2);
      if (text[colon + 1] == 'v') {
        settle(w, id, rest, {});
      } else {
        settle(w, id, std::nullopt, rest.empty() ? "the script failed" : rest);
      }
    }
  }

  // Answers a request for "http://<scheme>.localhost/<path>" from the page archive.
  void serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComRef<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->lpVtbl->get_Request(args, request.put())) || !request) return;
    LPWSTR raw = nullptr;
    if (FAILED(request->lpVtbl->get_Uri(request.get(), &raw))) return;
    const std::string uri = take_string(raw);
    std::optional<PageResponse> page;
    if (uri.compare(0, m_origins.served.size(), m_origins.served) == 0 && m_options.serve_page) {
      std::string path = uri.substr(m_origins.served.size());
      path = path.substr(0, path.find_first_of("?#"));
      page = m_options.serve_page(path);
    }
    ComRef<IStream> content;
    std::wstring headers;
    int status = 404;
    const wchar_t* reason = L"Not Found";
    if (page) {
      content = ComRef<IStream>(SHCreateMemStream(reinterpret_cast<const BYTE*>(page->bytes.data()),
                                                  static_cast<UINT>(page->bytes.size())));
      headers = L"Content-Type: " + widen(page->content_type);
      status = 200;
      reason = L"OK";
    }
    ComRef<ICoreWebView2WebResourceResponse> response;
    if (SUCCEEDED(m_environment->lpVtbl->CreateWebResourceResponse(
            m_environment.get(), content.get(), status, reason, headers.c_str(), response.put())) &&
        response) {
      args->lpVtbl->put_Response(args, response.get());
    }
  }

  static void fit_view(Window& w) {
    if (!w.controller) return;
    RECT client{};
    GetClientRect(w.hwnd, &client);
    w.controller->lpVtbl->put_Bounds(w.controller.get(), client);
  }

  static std::wstring user_data_folder() {
    // The browser's profile (cache, storage) belongs in the user's local application data: the
    // runtime's default, beside the executable, is not writable in Program Files.
    for (const wchar_t* variable : {L"LOCALAPPDATA", L"APPDATA"}) {
      wchar_t buffer[MAX_PATH];
      const DWORD length = GetEnvironmentVariableW(variable, buffer, MAX_PATH);
      if (length > 0 && length < MAX_PATH)
        return std::wstring(buffer, length) + L"\\vornell\\WebView2";
    }
    return {};
  }

  void run_tasks() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> lock(m_tasks_mutex);
      tasks.swap(m_tasks);
    }
    for (auto& task : tasks) task();
  }

  static LRESULT CALLBACK dispatch_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    } else if (message == kRunTasks) {
      auto* desktop = reinterpret_cast<WebView2Desktop*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
      if (desktop) desktop->run_tasks();
      return 0;
    } else if (message == WM_TIMER) {
      // Each timer runs once.
      KillTimer(hwnd, wparam);
      auto* desktop = reinterpret_cast<WebView2Desktop*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
      if (!desktop) return 0;
      auto it = desktop->m_timers.find(wparam);
      if (it == desktop->m_timers.end()) return 0;
      std::function<void()> task = std::move(it->second);
      desktop->m_timers.erase(it);
      task();
      return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
      return DefWindowProcW(hwnd, message, wparam, lparam);
    }
    auto* w = reinterpret_cast<Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!w) return DefWindowProcW(hwnd, message, wparam, lparam);
    switch (message) {
      case WM_SIZE:
        fit_view(*w);
        return 0;
      case WM_MOVE:
        if (w->controller) {
          w->controller->lpVtbl->NotifyParentWindowPositionChanged(w->controller.get());
        }
        return 0;
      case WM_SETFOCUS:
        if (w->controller)
          w->controller->lpVtbl->MoveFocus(w->controller.get(), kMoveFocusProgrammatic);
        return 0;
      case WM_GETMINMAXINFO: {
        auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
        if (w->min_size) {
          const SIZE outer = outer_size(*w->min_size, w->style, w->ex_style);
          limits->ptMinTrackSize = {outer.cx, outer.cy};
        }
        if (w->max_size) {
          const SIZE outer = outer_size(*w->max_size, w->style, w->ex_style);
          limits->ptMaxTrackSize = {outer.cx, outer.cy};
        }
        return 0;
      }
      case WM_DPICHANGED: {
        const auto* suggested = reinterpret_cast<const RECT*>(lparam);
        SetWindowPos(hwnd, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      case WM_CLOSE:
        // Closing through the system (Alt+F4, the taskbar) hides; the shell decides whether the
        // window goes later.
        ShowWindow(hwnd, SW_HIDE);
        return 0;
      case WM_SHOWWINDOW:
        // A hidden view's page is hidden too (document.hidden): it stops polling and drawing.
        set_view_visible(*w, wparam != FALSE);
        if (!wparam && w->owner->m_options.on_hidden) w->owner->m_options.on_hidden(w->label);
        return DefWindowProcW(hwnd, message, wparam, lparam);
      default:
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }
  }

  DesktopOptions m_options;
  PageOrigins m_origins;
  RuntimeEntry m_runtime;
  std::string m_no_webview;         // why there is no WebView2; empty when there is
  std::set<std::string> m_windowless;  // the windows' labels, when there is none
  std::wstring m_start_script;
  ComRef<ICoreWebView2Environment> m_environment;
  HWND m_dispatch_hwnd = nullptr;
  HICON m_big_icon = nullptr;
  HICON m_small_icon = nullptr;
  std::map<std::string, std::shared_ptr<Window>> m_windows;
  std::mutex m_tasks_mutex;
  std::deque<std::function<void()>> m_tasks;
  std::atomic<bool> m_stopping{false};
  std::vector<std::thread> m_watches;
  std::map<UINT_PTR, std::function<void()>> m_timers;  // dispatch_after's, by timer id
  UINT_PTR m_next_timer = 1;
  int m_exit_code = 0;
};

}  // namespace

void prepare_desktop_environment() {}  // WebView2 reads nothing of ours from the environment

std::unique_ptr<Desktop> create_desktop(DesktopOptions options, std::string* error) {
  auto fail = [error](std::string why) -> std::unique_ptr<Desktop> {
    if (error) *error = std::move(why);
    return nullptr;
  };
  // WebView2 runs its objects in the UI thread's single-threaded apartment.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (com == RPC_E_CHANGED_MODE) {
    return fail("the UI thread is not a single-threaded COM apartment, which WebView2 needs");
  }
  // Without WebView2 the program runs on without windows: the stream, the local API (a Stream
  // Deck, the dock in OBS) and the tray work, and the streamer is told how to get the runtime.
  std::optional<RuntimeEntry> entry;
  std::string no_webview;
  if (auto runtime = locate_runtime(system_runtime_search()); !runtime) {
    no_webview = runtime.error();
  } else if (auto loaded = load_runtime(*runtime); !loaded) {
    no_webview = loaded.error();
  } else {
    entry = *loaded;
  }
  auto desktop = std::make_unique<WebView2Desktop>(std::move(options), entry, no_webview);
  if (auto started = desktop->start(); !started) return fail(started.error());
  if (!desktop->no_webview().empty()) {
    log_error("No windows: ", desktop->no_webview(),
              ". The stream, the local API and the tray keep running.");
    show_alert(no_webview_alert(desktop->no_webview()));
  }
  return desktop;
}

}  // namespace vornell::platform
