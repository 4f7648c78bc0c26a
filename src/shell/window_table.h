#pragma once
// The program's two windows, fixed at build time: the mini player "main" and the settings window.

#include <optional>
#include <span>
#include <string_view>

#include "platform/desktop.h"

namespace vornell {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kSettingsWindow = "settings";

// The pages come from the embedded archive through the custom scheme; their origin is what the
// local API's origin check knows the windows by.
inline constexpr std::string_view kPageScheme = "vornell";
inline constexpr std::string_view kPageOrigin = "vornell://localhost";

struct WindowConfig {
  std::string_view label;
  std::string_view page;
  std::string_view title;
  int width;
  int height;
  int min_width;
  int min_height;
  int max_width;  // 0: no maximum
  int max_height;
  bool resizable;
  bool decorations;
  bool transparent;
  bool visible;
  // Made when first shown, not at start, and let go a while after it is hidden (see the shell).
  bool on_demand = false;
};

inline constexpr WindowConfig kWindowTable[] = {
    {"main", "index.html", "vornell", 401, 264, 401, 264, 401, 264, false, false, true, true},
    {"settings", "settings.html", "vornell settings", 1280, 720, 1280, 720, 0, 0, true, false,
     false, false, true},
};

inline const WindowConfig* find_window_config(std::string_view label,
                                              std::span<const WindowConfig> table = kWindowTable) {
  for (const auto& config : table) {
    if (config.label == label) return &config;
  }
  return nullptr;
}

inline platform::WindowSpec window_spec(const WindowConfig& config) {
  platform::WindowSpec spec;
  spec.label = std::string(config.label);
  spec.title = std::string(config.title);
  spec.url = std::string(kPageOrigin) + "/" + std::string(config.page);
  spec.size = {config.width, config.height};
  spec.min_size = platform::WindowSize{config.min_width, config.min_height};
  if (config.max_width > 0)
    spec.max_size = platform::WindowSize{config.max_width, config.max_height};
  spec.resizable = config.resizable;
  spec.decorations = config.decorations;
  spec.transparent = config.transparent;
  spec.visible = config.visible;
  return spec;
}

}  // namespace vornell
