// Global shortcuts on Windows: RegisterHotKey for a message-only window of our own on the UI
// thread; WM_HOTKEY arrives through that thread's message loop. The system reports presses only
// (MOD_NOREPEAT: one per hold, not the key's auto-repeat); the release is seen by looking at the
// key every few milliseconds while it is held.

#include <windows.h>

#include <unordered_map>
#include <vector>

#include "platform/global_hotkeys.h"
#include "platform/windows/message_window.h"
#include "platform/windows/win_keys.h"
#include "platform/windows/win_text.h"

namespace vornell::platform {
namespace {

// How often a held shortcut's key is looked at for its release.
constexpr UINT kReleasePollMs = 15;
constexpr UINT_PTR kReleaseTimer = 1;
// RegisterHotKey takes application ids from 0 to 0xBFFF.
constexpr int kLastHotkeyId = 0xBFFF;

class Win32GlobalShortcuts final : public GlobalShortcuts {
 public:
  explicit Win32GlobalShortcuts(Callback callback) : m_callback(std::move(callback)) {
    m_window = win::MessageWindow::create(
        win::MessageWindow::Kind::message_only, L"vornell hotkeys",
        [this](UINT message, WPARAM w, LPARAM, LRESULT*) { return on_message(message, w); });
    if (!m_window) m_unavailable = win::error_text("create the hotkey window");
  }

  ~Win32GlobalShortcuts() override { unregister_all(); }

  void unregister_all() override {
    if (!m_window) return;
    for (const auto& [system_id, registered] : m_registered) {
      ::UnregisterHotKey(m_window->hwnd(), system_id);
    }
    m_registered.clear();
    m_down.clear();
    m_next_id = 1;
    ::KillTimer(m_window->hwnd(), kReleaseTimer);
  }

  ShortcutParse parse(const std::string& combo) const override { return win::parse_combo(combo); }

  std::optional<std::string> register_shortcut(const Shortcut& shortcut) override {
    if (!m_window) return m_unavailable;
    for (const auto& [system_id, registered] : m_registered) {
      if (registered.id == shortcut.id) return shortcut.combo + " is already registered";
    }
    if (m_next_id > kLastHotkeyId) return std::string("too many hotkeys registered");
    int system_id = m_next_id++;
    if (!::RegisterHotKey(m_window->hwnd(), system_id, shortcut.modifiers | MOD_NOREPEAT,
                          shortcut.key)) {
      DWORD code = ::GetLastError();
      if (code == ERROR_HOTKEY_ALREADY_REGISTERED) {
        return shortcut.combo + " is taken by another program";
      }
      return win::error_text("RegisterHotKey " + shortcut.combo, code);
    }
    m_registered[system_id] = shortcut;
    return std::nullopt;
  }

  // Nothing to watch: the shortcuts' messages come through the UI thread's message loop.
  int event_fd() const override { return -1; }
  void process_events() override {}

 private:
  bool on_message(UINT message, WPARAM w) {
    if (message == WM_HOTKEY) {
      auto found = m_registered.find(static_cast<int>(w));
      if (found == m_registered.end()) return true;
      if (!m_down.emplace(found->second.id, found->second.key).second) return true;
      const uint32_t id = found->second.id;
      ::SetTimer(m_window->hwnd(), kReleaseTimer, kReleasePollMs, nullptr);
      m_callback(id, true);
      return true;
    }
    if (message == WM_TIMER && w == kReleaseTimer) {
      // Matched by the key alone: the modifiers may have been let go first. The callbacks run
      // after the walk, since one may change the registrations.
      std::vector<uint32_t> released;
      for (auto it = m_down.begin(); it != m_down.end();) {
        if (::GetAsyncKeyState(static_cast<int>(it->second)) & 0x8000) {
          ++it;
          continue;
        }
        released.push_back(it->first);
        it = m_down.erase(it);
      }
      if (m_down.empty()) ::KillTimer(m_window->hwnd(), kReleaseTimer);
      for (uint32_t id : released) m_callback(id, false);
      return true;
    }
    return false;
  }

  Callback m_callback;
  std::unique_ptr<win::MessageWindow> m_window;
  std::string m_unavailable;
  int m_next_id = 1;
  std::unordered_map<int, Shortcut> m_registered;  // by RegisterHotKey id
  std::unordered_map<uint32_t, uint32_t> m_down;   // shortcut id → its virtual key, while held
};

}  // namespace

std::unique_ptr<GlobalShortcuts> system_global_shortcuts(GlobalShortcuts::Callback callback) {
  return std::make_unique<Win32GlobalShortcuts>(std::move(callback));
}

}  // namespace vornell::platform
