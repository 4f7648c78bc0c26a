/*
 * Creates windows whose messages go first to a caller's function, then to DefWindowProcW if it
 * declines them. All windows share one class, registered once with the default procedure; each is
 * switched to its own procedure after creation and finds its object through GWLP_USERDATA. The
 * object must therefore keep its address while the window exists.
 */
#include "platform/windows/message_window.h"

namespace vornell::platform::win {
namespace {

constexpr const wchar_t* kClassName = L"vornell.MessageWindow";

bool register_class() {
  static const bool registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = ::DefWindowProcW;  // replaced per window once it is created
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = kClassName;
    return ::RegisterClassExW(&wc) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  return registered;
}

}  // namespace

std::unique_ptr<MessageWindow> MessageWindow::create(Kind kind, const wchar_t* title,
                                                     Handler handler) {
  if (!register_class()) return nullptr;
  std::unique_ptr<MessageWindow> window(new MessageWindow(std::move(handler)));
  HWND parent = kind == Kind::message_only ? HWND_MESSAGE : nullptr;
  // WS_EX_TOOLWINDOW: never listed in the taskbar or Alt+Tab, should it ever be shown.
  DWORD ex_style = kind == Kind::message_only ? 0 : WS_EX_TOOLWINDOW;
  // Messages sent during creation get default handling, since the object pointer and procedure are
  // set only afterwards.
  window->m_hwnd = ::CreateWindowExW(ex_style, kClassName, title, WS_POPUP, 0, 0, 0, 0, parent,
                                     nullptr, ::GetModuleHandleW(nullptr), nullptr);
  if (window->m_hwnd == nullptr) return nullptr;
  ::SetWindowLongPtrW(window->m_hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(window.get()));
  ::SetWindowLongPtrW(window->m_hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&procedure));
  return window;
}

MessageWindow::~MessageWindow() {
  // Clearing the pointer first keeps messages sent by DestroyWindow, such as WM_DESTROY, from
  // reaching the handler. DestroyWindow works only on the thread that created the window.
  if (m_hwnd != nullptr) {
    ::SetWindowLongPtrW(m_hwnd, GWLP_USERDATA, 0);
    ::DestroyWindow(m_hwnd);
  }
}

LRESULT CALLBACK MessageWindow::procedure(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
  auto* self = reinterpret_cast<MessageWindow*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  LRESULT result = 0;
  if (self != nullptr && self->m_handler && self->m_handler(message, w, l, &result)) return result;
  return ::DefWindowProcW(hwnd, message, w, l);
}

}  // namespace vornell::platform::win
