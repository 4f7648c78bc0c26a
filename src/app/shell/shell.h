#pragma once
// The desktop shell: the two windows with their pages, the command bridge, the tray icon and the
// global hotkeys, on the UI thread's event loop. It is the ShellHooks of AppShared (the local API
// reaches the main window and the run-at-startup entry through it) and the WindowControl of the
// commands and hotkeys.

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/app_shared.h"
#include "app/shell/commands.h"
#include "app/shell/window_control.h"
#include "app/shell/work_queue.h"
#include "platform/desktop.h"
#include "platform/global_hotkeys.h"
#include "platform/tray.h"

namespace vornell {

struct ShellServices {
  WebServices* web = nullptr;
  std::string site_domain;  // the maker's site, for the outside-link allow-list
  std::string app_version;
};

class Shell final : public ShellHooks, public WindowControl {
 public:
  // On the entry thread, which becomes the UI thread: creates the windows from the window table,
  // then runs the setup step (tray, FFmpeg path, hotkeys, shell handle, always-on-top). nullptr and
  // the reason when there is no display or a window cannot be created.
  static std::unique_ptr<Shell> build(AppShared& app, ShellServices services, std::string* error);
  ~Shell() override;

  // The event loop; returns its exit code when it ends.
  int run();

  // ShellHooks: both return at once; they may be called while the EngineState lock is held.
  void set_main_always_on_top(bool on) override;
  void set_autostart(bool on) override;

  // WindowControl
  void adjust(const std::string& label, WindowDecision decide) override;
  void set_always_on_top(const std::string& label, bool on) override;
  std::optional<std::string> show_settings_window() override;

  platform::Desktop& desktop() { return *m_desktop; }

 private:
  Shell(AppShared& app, ShellServices services);

  std::optional<std::string> create_windows();
  void setup_step();
  void on_page_message(const std::string& label, const std::string& page_uri,
                       const std::string& text);
  void on_tray_item(const std::string& item);
  std::optional<std::string> show_settings_on_ui();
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

  AppShared& m_app;
  ShellServices m_services;
  const std::thread::id m_ui_thread;
  std::unique_ptr<platform::Desktop> m_desktop;
  std::unique_ptr<platform::GlobalShortcuts> m_shortcuts;
  std::unique_ptr<platform::Tray> m_tray;
  CommandContext m_commands;
  // Commands run off the UI thread, in the order they come; slow ones (the network) on their own.
  SerialQueue m_queue;
  SerialQueue m_slow_queue;
};

}  // namespace vornell
