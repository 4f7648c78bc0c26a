#pragma once
// AppShared: the process-wide handles that every subsystem receives. Created once by start-up and
// alive until the process ends. Members are locks or set-once cells; readers of a set-once cell
// cope with its not being set yet.

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "app/api_token.h"
#include "app/engine_state.h"
#include "app/secret_store.h"
#include "app/settings_file.h"

namespace vornell {

// What the HTTP handlers need from the desktop shell. Called while the EngineState write lock is
// held, so that the window and the stored preference change together: an implementation must not
// wait for anything that may itself want that lock (post the window call to the UI thread and
// return).
class ShellHooks {
 public:
  virtual ~ShellHooks() = default;
  virtual void set_main_always_on_top(bool on) = 0;  // window "main"; a missing window is ignored
  virtual void set_autostart(bool on) = 0;           // run-at-startup entry; failures are ignored
};

// A value that is set at most once (the first set wins) and read from any thread.
template <typename T>
class SetOnce {
 public:
  bool set(T value) {
    std::lock_guard lock(m_mutex);
    if (m_value) return false;
    m_value = std::move(value);
    return true;
  }
  std::optional<T> get() const {
    std::lock_guard lock(m_mutex);
    return m_value;
  }

 private:
  mutable std::mutex m_mutex;
  std::optional<T> m_value;
};

// Registered global shortcut identifier → hotkey action name ("toggle", "skip", "overlay").
using HotkeyMap = std::unordered_map<uint32_t, std::string>;

struct AppShared {
  AppShared(EngineState initial, SettingsFile settings, SecretStore secret_store)
      : state(std::move(initial), std::move(settings)), secrets(std::move(secret_store)) {}

  AppShared(const AppShared&) = delete;
  AppShared& operator=(const AppShared&) = delete;

  SharedState state;

  // A registration pass holds the EngineState read lock and then swaps the map; the key handler
  // never holds both.
  std::shared_mutex hotkey_mutex;
  HotkeyMap hotkeys;

  SetOnce<std::string> ffmpeg_path;  // unset: the engine uses the bare name
  SetOnce<ShellHooks*> shell;        // unset: window and run-at-startup effects are skipped

  void set_pending_settings_page(std::string page) {
    std::lock_guard lock(m_pending_page_mutex);
    m_pending_settings_page = std::move(page);
  }
  std::optional<std::string> take_pending_settings_page() {
    std::lock_guard lock(m_pending_page_mutex);
    return std::exchange(m_pending_settings_page, std::nullopt);
  }

  SecretStore secrets;
  TokenCell api_token{kApiTokenSecret};
  TokenCell overlay_token{kOverlayTokenSecret};

 private:
  std::mutex m_pending_page_mutex;
  std::optional<std::string> m_pending_settings_page;
};

}  // namespace vornell
