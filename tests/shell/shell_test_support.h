#pragma once
// What the shell's unit tests share: AppShared on a temporary settings folder with an in-memory
// credential store, and a window control that records what it is asked.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app_shared.h"
#include "app/shell/window_control.h"
#include "platform/credential_store.h"
#include "support/temp_dir.h"

namespace vornell::testing {

class MemoryCredentialStore : public platform::CredentialStore {
 public:
  platform::CredentialRead read(const std::string& account) override {
    std::lock_guard lock(m_mutex);
    auto it = m_values.find(account);
    if (it == m_values.end()) return {};
    return {it->second, std::nullopt};
  }
  std::optional<std::string> write(const std::string& account, const std::string& value) override {
    std::lock_guard lock(m_mutex);
    m_values[account] = value;
    return std::nullopt;
  }
  std::optional<std::string> remove(const std::string& account) override {
    std::lock_guard lock(m_mutex);
    m_values.erase(account);
    return std::nullopt;
  }

 private:
  std::mutex m_mutex;
  std::map<std::string, std::string> m_values;
};

struct TestApp {
  explicit TestApp(EngineState initial = {})
      : file(dir.path() / "vornell" / "settings.json"),
        app(std::move(initial), SettingsFile(file),
            SecretStore(std::make_unique<MemoryCredentialStore>())) {
    std::filesystem::create_directories(file.parent_path());
  }
  TempDir dir;
  std::filesystem::path file;
  AppShared app;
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
  std::optional<std::string> show_settings_window() override {
    ++settings_shown;
    return show_settings_error;
  }

  platform::WindowState state;
  std::optional<std::string> show_settings_error;
  std::vector<Adjustment> adjustments;
  std::vector<std::pair<std::string, bool>> always_on_top;
  int settings_shown = 0;
};

}  // namespace vornell::testing
