#pragma once
// The three global hotkeys: turning the stored combo texts into registered shortcuts, the table
// from shortcut to action, and what a press does.

#include <string>
#include <string_view>
#include <vector>

#include "app/app_shared.h"
#include "app/shell/window_control.h"
#include "platform/global_hotkeys.h"

namespace vornell {

// Spelled as the settings page and the stored defaults spell combos ("Ctrl+Shift+D",
// "Control+Shift+7", "Alt + F5") → the facility's form ("Control+Shift+KeyD", ...): tokens are
// trimmed, a single letter becomes "Key" + the letter in upper case, a number "Digit" + the
// number, "Ctrl" becomes "Control"; anything else stays as it is.
std::string normalize_combo(std::string_view combo);

// The combo texts in the order the actions are registered: "toggle", "skip", "overlay".
struct HotkeyCombos {
  std::string toggle;
  std::string skip;
  std::string overlay;
};
HotkeyCombos hotkey_combos(const EngineState& state);

// The registration pass: releases every shortcut, then registers each non-empty combo, logging each
// step. A combo that does not parse or register is left out; the others still work.
HotkeyMap register_hotkeys(platform::GlobalShortcuts& shortcuts, const HotkeyCombos& combos);

// A pass from the current settings, then the table is replaced. Runs on the UI thread, which
// serialises passes; the EngineState lock is held only to copy the combos, so that a pass never
// makes the engine wait on the display server.
void refresh_hotkeys(AppShared& app, platform::GlobalShortcuts& shortcuts);

// What the "overlay" hotkey does to the mini player, by `keybind_overlay_action`.
std::vector<WindowOp> overlay_window_ops(std::string_view action,
                                         const platform::WindowState& state);

// The key handler: acts on presses of registered shortcuts. The HotkeyMap lock is let go before
// the EngineState lock is taken.
void handle_hotkey(AppShared& app, WindowControl& windows, uint32_t id, bool pressed);

}  // namespace vornell
