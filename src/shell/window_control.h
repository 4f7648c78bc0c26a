#pragma once
// What commands, hotkeys and the tray ask of the windows. The shell carries the requests out on
// the UI thread; fakes record them in tests.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/desktop.h"

namespace vornell {

enum class WindowOp { show, unminimize, focus, minimize, hide };

// Show, un-minimise, focus: how every "bring it back" action brings a window back.
inline std::vector<WindowOp> show_ops() {
  return {WindowOp::show, WindowOp::unminimize, WindowOp::focus};
}

// A click on the tray icon: a visible window goes to the tray, any other comes back.
inline std::vector<WindowOp> tray_toggle_ops(const platform::WindowState& state) {
  if (state.visible) return {WindowOp::hide};
  return show_ops();
}

using WindowDecision = std::function<std::vector<WindowOp>(const platform::WindowState&)>;

class WindowControl {
 public:
  virtual ~WindowControl() = default;

  // Returns at once. On the UI thread, `decide` is given the window's state and names the
  // operations to apply, in order; nothing happens when the window does not exist.
  virtual void adjust(const std::string& label, WindowDecision decide) = 0;
  // Returns at once; a missing window is ignored.
  virtual void set_always_on_top(const std::string& label, bool on) = 0;
  // Shows, un-minimises and focuses the settings window, creating it again when it is gone.
  // Waits for the UI thread, so never call it while holding a lock.
  virtual Result<void> show_settings_window() = 0;
};

}  // namespace vornell
