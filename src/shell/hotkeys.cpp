/*
 * Turns the combo texts in the settings into registered shortcuts and carries out the action when
 * one is pressed. refresh_hotkeys copies the combos from the state, normalises and registers them,
 * and puts the resulting map from identifier to action into the table. handle_hotkey looks an
 * identifier up in that table and either calls the engine or adjusts the main window. The action
 * names given in register_hotkeys must match those compared in handle_hotkey.
 */
#include "shell/hotkeys.h"

#include <charconv>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/log.h"
#include "rtmp_engine/engine_control.h"
#include "shell/window_table.h"

namespace vornell {
namespace {

// Text made up only of blanks gives an empty view, which also keeps npos out of the arithmetic
// below.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// The value must fit in 32 bits: "4294967295" passes, while "4294967296" makes from_chars report
// an overflow and is refused.
bool is_u32_number(std::string_view token) {
  if (token.empty()) return false;
  for (char c : token) {
    if (c < '0' || c > '9') return false;
  }
  uint32_t value = 0;
  auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  return error == std::errc() && end == token.data() + token.size();
}

// "d" becomes "KeyD", "7" becomes "Digit7", "12" becomes "Digit12" and "F5" stays. "Ctrl" is
// matched with exact case, so "ctrl" passes through unchanged.
std::string normalize_token(std::string_view token) {
  if (token.size() == 1 &&
      ((token[0] >= 'a' && token[0] <= 'z') || (token[0] >= 'A' && token[0] <= 'Z'))) {
    // Only letters get here and ASCII puts capitals before small letters, so one comparison tells
    // them apart: 'd' is 100 - 97 + 65 = 68, which is 'D'.
    char upper = token[0] >= 'a' ? static_cast<char>(token[0] - 'a' + 'A') : token[0];
    return std::string("Key") + upper;
  }
  if (is_u32_number(token)) return "Digit" + std::string(token);
  if (token == "Ctrl") return "Control";
  return std::string(token);
}

void register_one(platform::GlobalShortcuts& shortcuts, HotkeyMap& map, const char* action,
                  const std::string& stored) {
  if (stored.empty()) return;
  const std::string normalized = normalize_combo(stored);
  log_info("Parsing combo: '", stored, "' -> '", normalized, "'");
  auto parsed = shortcuts.parse(normalized);
  // An unparsable combo is logged and skipped before the map is touched, so the remaining actions
  // still get their turn.
  if (!parsed.shortcut) {
    log_error("INVALID combo ", action, " (", normalized, "): ", parsed.error);
    return;
  }
  const uint32_t id = parsed.shortcut->id;
  map[id] = action;
  if (auto error = shortcuts.register_shortcut(*parsed.shortcut)) {
    log_error("FAILED to register ", action, " (", normalized, "): ", *error);
    map.erase(id);
    return;
  }
  log_info("OK registered ", action, " (", normalized, ") id=", id);
}

}  // namespace

// "Ctrl + d" splits into "Ctrl " and " d", which are trimmed and joined again as "Control+KeyD".
// Empty tokens are kept, so "a+" gives "KeyA+" and it is left to the parser to judge it.
std::string normalize_combo(std::string_view combo) {
  std::string out;
  size_t begin = 0;
  while (true) {
    size_t end = combo.find('+', begin);
    // When no further "+" follows, npos as the length takes the rest of the text.
    std::string_view token =
        trim(combo.substr(begin, end == std::string_view::npos ? end : end - begin));
    out += normalize_token(token);
    if (end == std::string_view::npos) break;
    out.push_back('+');
    begin = end + 1;
  }
  return out;
}

HotkeyCombos hotkey_combos(const EngineState& state) {
  // Filled by position. All four fields are strings, so a swapped pair would still compile and
  // bind the wrong actions.
  return {state.keybind_toggle_delay, state.keybind_skip_live, state.keybind_overlay_toggle,
          state.keybind_dump};
}

HotkeyMap register_hotkeys(platform::GlobalShortcuts& shortcuts, const HotkeyCombos& combos) {
  // Released first, so that a combo cleared or changed in the settings stops working.
  shortcuts.unregister_all();
  log_info("Unregistered all hotkeys.");
  HotkeyMap map;
  register_one(shortcuts, map, "toggle", combos.toggle);
  register_one(shortcuts, map, "skip", combos.skip);
  register_one(shortcuts, map, "overlay", combos.overlay);
  register_one(shortcuts, map, "dump", combos.dump);
  return map;
}

void refresh_hotkeys(const SharedState& state, HotkeyTable& table,
                     platform::GlobalShortcuts& shortcuts) {
  HotkeyCombos combos = state.read([](const EngineState& s) { return hotkey_combos(s); });
  // The table keeps its old map until the new one is complete, then changes in one step.
  table.replace(register_hotkeys(shortcuts, combos));
}

// With "fg_min" a focused window is minimized, a visible one without focus is focused, and a
// hidden or minimized one is shown. "fg_tray" switches between hidden and shown. Any other choice,
// including an empty one, just shows the window.
std::vector<WindowOp> overlay_window_ops(std::string_view action,
                                         const platform::WindowState& state) {
  if (action == "fg_min") {
    if (state.visible && !state.minimized) {
      return {state.focused ? WindowOp::minimize : WindowOp::focus};
    }
    return show_ops();
  }
  if (action == "fg_tray") {
    if (state.visible) return {WindowOp::hide};
    return show_ops();
  }
  return show_ops();
}

void handle_hotkey(SharedState& state, const HotkeyTable& table, WindowControl& windows,
                   uint32_t id, bool pressed) {
  // A release is ignored, so one key stroke acts once.
  if (!pressed) return;
  const std::optional<std::string> action = table.action(id);
  if (!action) return;
  if (*action == "skip") {
    skip_to_live(state);
  } else if (*action == "toggle") {
    arm_delay(state);
  } else if (*action == "dump") {
    request_dump(state);
  } else if (*action == "overlay") {
    std::string choice = state.read([](const EngineState& s) { return s.keybind_overlay_action; });
    // The choice is captured by value, because the decision may run after this function has
    // returned.
    windows.adjust(std::string(kMainWindow), [choice](const platform::WindowState& state) {
      return overlay_window_ops(choice, state);
    });
  }
}

}  // namespace vornell
