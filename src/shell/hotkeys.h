#pragma once
// The three global hotkeys: turning the stored combo texts into registered shortcuts, the table
// from shortcut to action, and what a press does.

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/global_hotkeys.h"
#include "shell/window_control.h"
#include "state/engine_state.h"

namespace vornell {

// Registered global shortcut identifier → hotkey action name ("toggle", "skip", "overlay").
using HotkeyMap = std::unordered_map<uint32_t, std::string>;

// The table the key handler reads. A registration pass holds the EngineState read lock and then
// swaps the map; the key handler never holds both.
class HotkeyTable {
 public:
  void replace(HotkeyMap map) {
    std::unique_lock lock(m_mutex);
    m_map = std::move(map);
  }
  std::optional<std::string> action(uint32_t id) const {
    std::shared_lock lock(m_mutex);
    auto it = m_map.find(id);
    if (it == m_map.end()) return std::nullopt;
    return it->second;
  }
  HotkeyMap snapshot() const {
    std::shared_lock lock(m_mutex);
    return m_map;
  }

 private:
  mutable std::shared_mutex m_mutex;
  HotkeyMap m_map;
};

// Spelled as the settings page and the stored defaults spell combos ("Ctrl+Shift+D",
// "Control+Shift+7", "Alt + F5") → the facility's form ("Control+Shift+KeyD", ...): tokens are
// trimmed, a single letter becomes "Key" + the letter in upper case, a number "Digit" + the
// number, "Ctrl" becomes "Control"; anything else stays as it is.
std::string normalize_combo(std::string_view combo);

// The combo texts in the order the actions are registered: "toggle", "skip", "overlay", "dump".
struct HotkeyCombos {
  std::string toggle;
  std::string skip;
  std::string overlay;
  std::string dump;
};
HotkeyCombos hotkey_combos(const EngineState& state);

// The registration pass: releases every shortcut, then registers each non-empty combo, logging each
// step. A combo that does not parse or register is left out; the others still work.
HotkeyMap register_hotkeys(platform::GlobalShortcuts& shortcuts, const HotkeyCombos& combos);

// A pass from the current settings, then the table is replaced. Runs on the UI thread, which
// serialises passes; the EngineState lock is held only to copy the combos, so that a pass never
// makes the engine wait on the display server.
void refresh_hotkeys(const SharedState& state, HotkeyTable& table,
                     platform::GlobalShortcuts& shortcuts);

// What the "overlay" hotkey does to the mini player, by `keybind_overlay_action`.
std::vector<WindowOp> overlay_window_ops(std::string_view action,
                                         const platform::WindowState& state);

// The key handler: acts on presses of registered shortcuts. The table's lock is let go before the
// EngineState lock is taken.
void handle_hotkey(SharedState& state, const HotkeyTable& table, WindowControl& windows,
                   uint32_t id, bool pressed);

}  // namespace vornell
