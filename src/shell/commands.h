#pragma once
// The webview commands: what the pages may ask of the native side. Plain functions from a command
// name and its JSON arguments to an answer or an error text, apart from any webview, so that they
// are tested with a fake window control.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "secrets/api_token.h"
#include "shell/window_control.h"
#include "state/engine_state.h"

namespace vornell {

using Json = nlohmann::ordered_json;

// The answer (null for commands without one), or why the command rejects.
using CommandResult = Result<Json>;

// The services of the maker's web service that the settings page reaches through commands.
class WebServices {
 public:
  virtual ~WebServices() = default;
  // {"available", "version", "notes", "error"}; failures are reported in "error".
  virtual Json check_for_updates() = 0;
  // On success the process usually ends while the new version starts; otherwise the answer is a
  // notice for the streamer (the package waits in the desktop's software installer).
  virtual Result<std::string> install_update() = 0;
  virtual Json chatbot_info() = 0;
  virtual Json chatbot_set_enabled(bool enabled) = 0;
};

// The page a "show_settings_window" asked for, until the settings page takes it.
class PendingSettingsPage {
 public:
  void set(std::string page) {
    std::lock_guard lock(m_mutex);
    m_page = std::move(page);
  }
  std::optional<std::string> take() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_page, std::nullopt);
  }

 private:
  std::mutex m_mutex;
  std::optional<std::string> m_page;
};

struct CommandContext {
  SharedState& state;
  Tokens& tokens;
  PendingSettingsPage& pending_page;
  WindowControl& windows;
  // A registration pass from the current settings, replacing the hotkey table; waits for it.
  std::function<void()> update_keybinds;
  // Hands an address to the system's default handler; error text or nullopt.
  std::function<std::optional<std::string>(const std::string&)> open_link;
  std::vector<std::string> link_allow_list;
  WebServices* web = nullptr;  // null: those commands answer that they are not available
  std::string app_version;
  std::string keystore_problem;  // empty when stream keys can be saved
};

// Never throws: every failure is an error text.
CommandResult run_command(CommandContext& context, std::string_view command, const Json& args);

// Commands that wait on the network; they run apart so that they never hold up the others.
bool is_slow_command(std::string_view command);

// A page name that may be handed to the settings page: letters, digits, "-" and "_" only.
bool is_valid_settings_page(std::string_view page);

}  // namespace vornell
