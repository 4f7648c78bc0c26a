/*
 * Ties the desktop, windows, tray, hotkeys and page commands together. build creates the desktop
 * first, then the shortcuts and windows, and finishes with setup_step; run then hands control to
 * the desktop's loop. A page message is parsed, run on one of two queues, and its answer is
 * dispatched back as a script for the same window. Window changes asked for from elsewhere also
 * pass through the desktop's dispatch or on_ui_thread.
 */
#include "shell/shell.h"

#include "base/log.h"
#include "pages/page_archive.h"
#include "platform/autostart.h"
#include "platform/link_opener.h"
#include "platform/process.h"
#include "platform/process_list.h"
#include "shell/bridge.h"
#include "shell/hotkeys.h"
#include "shell/open_url.h"
#include "shell/quit.h"
#include "shell/window_table.h"

namespace vornell {
namespace {

// A missing file gives an empty string rather than an error, so a missing icon does not stop the
// start.
std::string archive_file(std::string_view name) {
  const pages::PageFile* file = pages::find_page_file(name);
  return file ? std::string(file->bytes) : std::string();
}

}  // namespace

// The constructing thread is recorded as the UI thread, so build must be called there. m_commands
// reads m_services, which therefore has to be declared before it in the class.
Shell::Shell(SharedState& state, Tokens& tokens, ShellServices services)
    : m_state(state),
      m_services(std::move(services)),
      m_ui_thread(std::this_thread::get_id()),
      m_commands{state,
                 tokens,
                 m_pending_page,
                 *this,
                 [this] {
                   // Commands run on a queue, so the pass is moved to the UI thread. It uses
                   // m_shortcuts, which build sets only after construction, so the hook must not
                   // be called earlier.
                   on_ui_thread<bool>([this] {
                     refresh_hotkeys(m_state, m_hotkeys, *m_shortcuts);
                     m_shortcuts->process_events();
                     return true;
                   });
                 },
                 &platform::open_with_default_handler,
                 outside_link_allow_list(m_services.site_domain),
                 m_services.web,
                 m_services.app_version,
                 m_services.keystore_problem} {}

Shell::~Shell() = default;

Result<std::unique_ptr<Shell>> Shell::build(SharedState& state, Tokens& tokens,
                                            ShellServices services) {
  std::unique_ptr<Shell> shell(new Shell(state, tokens, std::move(services)));
  // The callbacks below keep this raw pointer. It stays valid when the unique_ptr is returned,
  // because the object itself does not move, but the Shell must outlive their use.
  Shell* self = shell.get();

  platform::DesktopOptions options;
  options.page_scheme = std::string(kPageScheme);
  options.serve_page = [](const std::string& path) -> std::optional<platform::PageResponse> {
    const pages::PageFile* file = pages::find_page_file(path);
    if (!file) return std::nullopt;
    return platform::PageResponse{file->bytes, std::string(pages::content_type_for(file->name))};
  };
  options.page_script = bridge_script();
  options.script_allow_list = {std::string(kPageOrigin) + "/*"};
  options.message_channel = kBridgeChannel;
  options.on_message = [self](const std::string& label, const std::string& uri,
                              const std::string& text) { self->on_page_message(label, uri, text); };
  options.on_new_window = [](const std::string& uri) {
    // Links with other schemes are dropped without a message.
    if (!is_system_handled_link(uri)) return;
    if (auto failure = platform::open_with_default_handler(uri)) {
      log_error("Could not open ", uri, ": ", *failure);
    }
  };
  options.icon_png = archive_file("vornell-logo.png");
  options.on_hidden = [self](const std::string& label) { self->on_window_hidden(label); };

  std::string reason;
  shell->m_desktop = platform::create_desktop(std::move(options), &reason);
  if (!shell->m_desktop) return Error{reason};
  // The key handler is installed once, for the whole run; registration passes only change what
  // the table maps identifiers to.
  shell->m_shortcuts = platform::system_global_shortcuts([self](uint32_t id, bool pressed) {
    handle_hotkey(self->m_state, self->m_hotkeys, *self, id, pressed);
  });
  // A negative descriptor means there is nothing to watch.
  if (int fd = shell->m_shortcuts->event_fd(); fd >= 0) {
    shell->m_desktop->watch_readable(fd, [self] {
      self->m_shortcuts->process_events();
      return true;
    });
  }
  // The windows must exist before setup_step, which sets always-on-top on the main one.
  if (auto failure = shell->create_windows()) return Error{*failure};
  shell->setup_step();
  return shell;
}

std::optional<std::string> Shell::create_windows() {
  for (const auto& config : kWindowTable) {
    // On-demand windows are left out here; show_settings_on_ui creates the settings window when it
    // is missing.
    if (config.on_demand) continue;
    if (auto failure = m_desktop->create_window(window_spec(config))) {
      return "window '" + std::string(config.label) + "': " + *failure;
    }
  }
  return std::nullopt;
}

void Shell::setup_step() {
  // The FFmpeg path is resolved before the first listener starts (see run_program), not here.
  log_info("Setup: tray, hotkeys, always-on-top.");

  platform::TrayOptions tray;
  tray.id = "vornell";
  tray.tooltip = "vornell — RTMP delay proxy";
  tray.icon_png = archive_file("vornell-logo.png");
  // The first text of each pair is the identifier that on_tray_item compares; the second is the
  // label shown.
  tray.items = {{"show", "Show vornell"}, {"hide", "Hide to Tray"}, {"quit", "Quit"}};
  m_tray = platform::create_tray(
      tray, [this](const std::string& item) { on_tray_item(item); },
      [this] { adjust(std::string(kMainWindow), tray_toggle_ops); });

  refresh_hotkeys(m_state, m_hotkeys, *m_shortcuts);
  m_shortcuts->process_events();

  // The flag is copied out, so the state is no longer being read while the window is changed.
  const bool on_top = m_state.read([](const EngineState& s) { return s.main_always_on_top; });
  m_desktop->set_always_on_top(std::string(kMainWindow), on_top);

  // A keystore problem opens the settings at "streams" from the start. The page is set before the
  // window is shown, so it is there to be taken, and a failure to show is only logged so that the
  // program still starts.
  if (!m_services.keystore_problem.empty()) {
    m_pending_page.set("streams");
    if (auto shown = show_settings_on_ui(); !shown) {
      log_error("Could not show the settings window: ", shown.error());
    }
  }
}

int Shell::run() {
  return m_desktop->run();
}

void Shell::set_main_always_on_top(bool on) {
  set_always_on_top(std::string(kMainWindow), on);
}

void Shell::set_autostart(bool on) {
  const std::string executable = platform::current_executable();
  // Without a known path there is nothing an autostart entry could start.
  if (executable.empty()) return;
  // Failures are ignored: the setting keeps the streamer's choice either way.
  platform::set_autostart_entry(on, executable);
}

// The decision is made inside the dispatched call, so it sees the window's state at that moment
// and not at the time of the request. The label and decision are captured by value because the
// caller may have returned by then.
void Shell::adjust(const std::string& label, WindowDecision decide) {
  m_desktop->dispatch([this, label, decide = std::move(decide)] {
    // The settings window may not exist, as it is destroyed some time after being hidden; the
    // request then does nothing.
    if (!m_desktop->has_window(label)) return;
    for (WindowOp op : decide(m_desktop->window_state(label))) apply(label, op);
  });
}

void Shell::set_always_on_top(const std::string& label, bool on) {
  m_desktop->dispatch([this, label, on] { m_desktop->set_always_on_top(label, on); });
}

Result<void> Shell::show_settings_window() {
  return on_ui_thread<Result<void>>([this] { return show_settings_on_ui(); });
}

// Must run on the UI thread; other threads come in through show_settings_window, which also passes
// the result back.
Result<void> Shell::show_settings_on_ui() {
  const std::string label(kSettingsWindow);
  if (!m_desktop->has_window(label)) {
    const WindowConfig* config = find_window_config(label);
    if (!config) return Error{"the settings window is missing from the application configuration"};
    platform::WindowSpec spec = window_spec(*config);
    // Created hidden, so that new and existing windows alike are brought up by the show_ops loop
    // below.
    spec.visible = false;
    if (auto failure = m_desktop->create_window(spec)) {
      return Error{"settings rebuild build: " + *failure};
    }
  }
  for (WindowOp op : show_ops()) apply(label, op);
  return ok();
}

void Shell::apply(const std::string& label, WindowOp op) {
  switch (op) {
    case WindowOp::show:
      m_desktop->show(label);
      break;
    case WindowOp::unminimize:
      m_desktop->unminimize(label);
      break;
    case WindowOp::focus:
      m_desktop->focus(label);
      break;
    case WindowOp::minimize:
      m_desktop->minimize(label);
      break;
    case WindowOp::hide:
      m_desktop->hide(label);
      break;
  }
}

void Shell::on_page_message(const std::string& label, const std::string& page_uri,
                            const std::string& text) {
  // Checked before the text is even parsed, so a foreign page can neither run a command nor start
  // a drag.
  if (!is_own_page(page_uri)) return;
  BridgeMessage message = parse_bridge_message(text);
  switch (message.kind) {
    case BridgeMessage::Kind::invalid:
      return;
    case BridgeMessage::Kind::drag:
      m_desktop->begin_drag(label);
      return;
    case BridgeMessage::Kind::invoke:
      break;
  }
  // The message had a usable id but no usable command, so the promise is rejected at once without
  // going through a queue.
  if (!message.error.empty()) {
    m_desktop->evaluate_script(label, settle_script(message.id, Error{message.error}));
    return;
  }
  // Update checks and installs wait on the network; their own queue keeps them from delaying the
  // other commands.
  SerialQueue& queue = is_slow_command(message.command) ? m_slow_queue : m_queue;
  queue.post([this, label, message = std::move(message)] {
    CommandResult result = run_command(m_commands, message.command, message.args);
    // The command ran on a queue, so the script is evaluated through dispatch. The id and result
    // are captured by value, as the message is gone once the queued task ends.
    m_desktop->dispatch([this, label, id = message.id, result = std::move(result)] {
      m_desktop->evaluate_script(label, settle_script(id, result));
    });
  });
}

void Shell::on_window_hidden(const std::string& label) {
  if (label != kSettingsWindow) return;
  // Each hide takes a new number, which its timer compares later. If the window is hidden (1),
  // shown and hidden again (2), the first timer finds 1 != 2 and leaves it alone, so the second
  // hide gets its full grace period.
  const uint64_t hide = ++m_settings_hides;
  m_desktop->dispatch_after(m_settings_grace, [this, label, hide] {
    // Shown again meanwhile, or hidden again later (that hide's grace decides): it stays.
    if (hide != m_settings_hides || m_desktop->window_state(label).visible) return;
    if (!m_desktop->has_window(label)) return;
    log_info("Settings window released; it is made again when next shown.");
    m_desktop->destroy_window(label);
  });
}

// Showing and hiding always apply to the main window, whatever its state. An unknown identifier
// does nothing, and "quit" does not return.
void Shell::on_tray_item(const std::string& item) {
  const std::string main(kMainWindow);
  if (item == "show") {
    adjust(main, [](const platform::WindowState&) { return show_ops(); });
  } else if (item == "hide") {
    adjust(main, [](const platform::WindowState&) { return std::vector{WindowOp::hide}; });
  } else if (item == "quit") {
    quit_app();
  }
}

}  // namespace vornell
