// The notification-area icon on Windows: Shell_NotifyIconW (version 4 callbacks) for a hidden
// window of our own on the UI thread. The menu opens from the context click (right click, or the
// keyboard's menu key); the release of a left click is the activation. The icon is added again when
// Explorer restarts (the "TaskbarCreated" broadcast, which message-only windows never receive: so
// this window is a hidden top-level one).

// windows.h first: the other Windows headers need its definitions.
#include <windows.h>

#include <shellapi.h>
#include <windowsx.h>

#include "platform/tray.h"
#include "platform/windows/message_window.h"
#include "platform/windows/win_text.h"

namespace vornell::platform {
namespace {

constexpr UINT kCallbackMessage = WM_APP + 1;
constexpr UINT kIconId = 1;
// Menu command ids are the item's index plus this.
constexpr UINT kFirstCommand = 100;

// The program's own icon (resource 1, every size) first; else the PNG the shell gave; else the
// system's generic one.
HICON load_icon(const std::string& png) {
  const int size = ::GetSystemMetrics(SM_CXSMICON);
  HICON icon = static_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1),
                                               IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
  if (icon == nullptr && !png.empty()) {
    icon = ::CreateIconFromResourceEx(reinterpret_cast<PBYTE>(const_cast<char*>(png.data())),
                                      static_cast<DWORD>(png.size()), TRUE, 0x00030000, size, size,
                                      LR_DEFAULTCOLOR);
  }
  return icon;
}

class Win32Tray final : public Tray {
 public:
  Win32Tray(const TrayOptions& options, std::function<void(const std::string&)> on_item,
            std::function<void()> on_activate)
      : m_items(options.items),
        m_on_item(std::move(on_item)),
        m_on_activate(std::move(on_activate)) {
    m_tooltip = win::widen(options.tooltip);
    m_icon = load_icon(options.icon_png);
    m_taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");
    auto handler = [this](UINT message, WPARAM w, LPARAM l, LRESULT*) {
      return on_message(message, w, l);
    };
    m_window = win::MessageWindow::create(win::MessageWindow::Kind::hidden_top_level,
                                          L"vornell tray", handler);
    // Without a window station that allows top-level windows (a service, Wine without a
    // display), a message-only window still carries the icon's clicks and the menu's commands.
    if (!m_window) {
      m_window = win::MessageWindow::create(win::MessageWindow::Kind::message_only, L"vornell tray",
                                            handler);
    }
    if (m_window) add_icon();
  }

  ~Win32Tray() override {
    if (m_window) {
      NOTIFYICONDATAW data = base_data();
      ::Shell_NotifyIconW(NIM_DELETE, &data);
    }
    if (m_icon != nullptr) ::DestroyIcon(m_icon);
  }

 private:
  NOTIFYICONDATAW base_data() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = m_window->hwnd();
    data.uID = kIconId;
    return data;
  }

  // Without a notification area (no Explorer yet) this fails; TaskbarCreated brings it back.
  void add_icon() {
    NOTIFYICONDATAW data = base_data();
    data.uFlags = NIF_MESSAGE | NIF_TIP | NIF_SHOWTIP | (m_icon != nullptr ? NIF_ICON : 0);
    data.uCallbackMessage = kCallbackMessage;
    data.hIcon = m_icon;
    wcsncpy(data.szTip, m_tooltip.c_str(), std::size(data.szTip) - 1);
    if (!::Shell_NotifyIconW(NIM_ADD, &data)) return;
    data.uVersion = NOTIFYICON_VERSION_4;
    ::Shell_NotifyIconW(NIM_SETVERSION, &data);
  }

  bool on_message(UINT message, WPARAM w, LPARAM l) {
    if (message == m_taskbar_created && m_taskbar_created != 0) {
      add_icon();
      return true;
    }
    if (message == kCallbackMessage) {
      switch (LOWORD(l)) {
        case WM_LBUTTONUP:
          if (m_on_activate) m_on_activate();
          break;
        case WM_CONTEXTMENU:
          show_menu(GET_X_LPARAM(w), GET_Y_LPARAM(w));
          break;
        default:
          break;  // other mouse events on the icon are ignored
      }
      return true;
    }
    if (message == WM_COMMAND && HIWORD(w) == 0) {
      UINT command = LOWORD(w);
      if (command >= kFirstCommand && command - kFirstCommand < m_items.size() && m_on_item) {
        m_on_item(m_items[command - kFirstCommand].id);
      }
      return true;
    }
    return false;
  }

  void show_menu(int x, int y) {
    HMENU menu = ::CreatePopupMenu();
    if (menu == nullptr) return;
    for (size_t i = 0; i < m_items.size(); ++i) {
      ::AppendMenuW(menu, MF_STRING, kFirstCommand + i, win::widen(m_items[i].text).c_str());
    }
    // The menu closes when the user clicks elsewhere only if our window is in the foreground.
    ::SetForegroundWindow(m_window->hwnd());
    ::TrackPopupMenuEx(menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, x, y, m_window->hwnd(), nullptr);
    ::PostMessageW(m_window->hwnd(), WM_NULL, 0, 0);
    ::DestroyMenu(menu);
  }

  std::vector<TrayItem> m_items;
  std::function<void(const std::string&)> m_on_item;
  std::function<void()> m_on_activate;
  std::wstring m_tooltip;
  HICON m_icon = nullptr;
  UINT m_taskbar_created = 0;
  std::unique_ptr<win::MessageWindow> m_window;
};

}  // namespace

std::unique_ptr<Tray> create_tray(const TrayOptions& options,
                                  std::function<void(const std::string& item_id)> on_item,
                                  std::function<void()> on_activate) {
  return std::make_unique<Win32Tray>(options, std::move(on_item), std::move(on_activate));
}

}  // namespace vornell::platform
