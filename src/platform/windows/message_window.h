#pragma once
// A hidden window of our own on the UI thread that hands its messages to a function: the tray icon
// and the global hotkeys each have one, so they work whatever desktop runs the thread's message
// loop (any GetMessage/DispatchMessage loop on that thread delivers to it).

#include <windows.h>

#include <functional>
#include <memory>

namespace vornell::platform::win {

class MessageWindow {
 public:
  // Returns true when it handled the message (its result in `result`).
  using Handler = std::function<bool(UINT message, WPARAM w, LPARAM l, LRESULT* result)>;
  enum class Kind {
    message_only,      // receives posted messages only (WM_HOTKEY)
    hidden_top_level,  // never shown; also gets broadcasts (TaskbarCreated) and owns menus
  };

  // `title` names the window for FindWindowW (top-level ones only).
  static std::unique_ptr<MessageWindow> create(Kind kind, const wchar_t* title, Handler handler);
  ~MessageWindow();
  MessageWindow(const MessageWindow&) = delete;
  MessageWindow& operator=(const MessageWindow&) = delete;

  HWND hwnd() const { return m_hwnd; }

 private:
  explicit MessageWindow(Handler handler) : m_handler(std::move(handler)) {}
  static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM w, LPARAM l);

  Handler m_handler;
  HWND m_hwnd = nullptr;
};

}  // namespace vornell::platform::win
