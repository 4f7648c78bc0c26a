#pragma once
// What the shell's unit tests share: the state on a temporary settings folder, tokens over an
// in-memory credential store, and a window control that records what it is asked.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "secrets/api_token.h"
#include "secrets/secret_store.h"
#include "shell/commands.h"
#include "shell/hotkeys.h"
#include "shell/window_control.h"
#include "state/engine_state.h"
#include "support/memory_credentials.h"
#include "support/temp_dir.h"

namespace vornell::testing {

struct TestApp {
  explicit TestApp(EngineState initial = {})
      : file(dir.path() / "vornell" / "settings.json"),
        state(std::move(initial), SettingsFile(file)),
        secrets(std::make_unique<MemoryCredentials>()),
        tokens(secrets) {
    std::filesystem::create_directories(file.parent_path());
  }
  TempDir dir;
  std::filesystem::path file;
  SharedState state;
  SecretStore secrets;
  Tokens tokens;
  HotkeyTable hotkeys;
  PendingSettingsPage pending_page;
};

// Records requests; `state` is what a decision sees, `show_settings_error` what showing answers.
class RecordingWindows : public WindowControl {
 public:
  struct Adjustment {
    std::string label;
    std::vector<WindowOp> ops;
  };

  void adjust(const std::string& label, WindowDecision decide) override {
    adjustments.push_back({label, decide(state)});
  }
  void set_always_on_top(const std::string& label, bool on) override {
    always_on_top.emplace_back(label, on);
  }
  Result<void> show_settings_window() override {
    ++settings_shown;
    if (show_settings_error) return Error{*show_settings_error};
    return ok();
  }

  platform::WindowState state;
  std::optional<std::string> show_settings_error;
  std::vector<Adjustment> adjustments;
  std::vector<std::pair<std::string, bool>> always_on_top;
  int settings_shown = 0;
};

}  // namespace vornell::testing
