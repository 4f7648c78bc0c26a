#pragma once
// The desktop shell: the two windows with their pages, the command bridge, the tray icon and the
// global hotkeys, on the UI thread's event loop. It is the WindowControl of the commands and
// hotkeys, and carries out the window and run-at-startup effects that the program hands on from
// the local API.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/result.h"
#include "platform/desktop.h"
#include "platform/global_hotkeys.h"
#include "platform/tray.h"
#include "secrets/api_token.h"
#include "shell/commands.h"
#include "shell/hotkeys.h"
#include "shell/window_control.h"
#include "shell/work_queue.h"
#include "state/engine_state.h"

namespace vornell {

struct ShellServices {
  WebServices* web = nullptr;
  std::string site_domain;  // the maker's site, for the outside-link allow-list
  std::string app_version;
  // Why stream keys cannot be saved (the credential store did not answer at start); empty when
  // they can. The settings window then opens on the streams page, which says so.
  std::string keystore_problem;
};

class Shell final : public WindowControl {
 public:
  // On the entry thread, which becomes the UI thread: creates the windows from the window table,
  // then runs the setup step (tray, hotkeys, always-on-top). Fails when there is no display or a
  // window cannot be created.
  static Result<std::unique_ptr<Shell>> build(SharedState& state, Tokens& tokens,
                                              ShellServices services);
  ~Shell() override;

  // The event loop; returns its exit code when it ends.
  int run();

  // Both return at once; they may be called while the EngineState lock is held.
  void set_main_always_on_top(bool on);
  void set_autostart(bool on);

  // WindowControl
  void adjust(const std::string& label, WindowDecision decide) override;
  void set_always_on_top(const std::string& label, bool on) override;
  Result<void> show_settings_window() override;

  platform::Desktop& desktop() { return *m_desktop; }

  // How long a hidden settings window keeps its webview, so that closing and reopening it at once
  // is instant; after that it goes, and with it its web process (tens of megabytes for a window
  // that is closed nearly all the time). The next show makes it again.
  static constexpr std::chrono::seconds kSettingsGrace{30};
  void set_settings_grace(std::chrono::milliseconds grace) { m_settings_grace = grace; }

 private:
  Shell(SharedState& state, Tokens& tokens, ShellServices services);

  std::optional<std::string> create_windows();
  void setup_step();
  void on_page_message(const std::string& label, const std::string& page_uri,
                       const std::string& text);
  void on_tray_item(const std::string& item);
  void on_window_hidden(const std::string& label);
  Result<void> show_settings_on_ui();
  void apply(const std::string& label, WindowOp op);

  // Runs `task` on the UI thread and waits for its result. Never call it while holding a lock.
  template <typename T>
  T on_ui_thread(std::function<T()> task) {
    if (std::this_thread::get_id() == m_ui_thread) return task();
    std::promise<T> done;
    auto result = done.get_future();
    m_desktop->dispatch([&] { done.set_value(task()); });
    return result.get();
  }

  SharedState& m_state;
  ShellServices m_services;
  HotkeyTable m_hotkeys;
  PendingSettingsPage m_pending_page;
  const std::thread::id m_ui_thread;
  std::unique_ptr<platform::Desktop> m_desktop;
  std::unique_ptr<platform::GlobalShortcuts> m_shortcuts;
  std::unique_ptr<platform::Tray> m_tray;
  CommandContext m_commands;
  std::chrono::milliseconds m_settings_grace = kSettingsGrace;
  uint64_t m_settings_hides = 0;  // which hide the pending grace belongs to
  // Commands run off the UI thread, in the order they come; slow ones (the network) on their own.
  SerialQueue m_queue{"commands"};
  SerialQueue m_slow_queue{"commands-net"};
};

}  // namespace vornell
