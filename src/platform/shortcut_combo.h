#pragma once
// Reading "Modifier+...+Code" combos, the same on every desktop: each backend only names its own
// value for a key code and for the four modifiers.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/global_hotkeys.h"

namespace vornell::platform {

// The backend's value for each modifier.
struct ModifierValues {
  unsigned control = 0;
  unsigned alt = 0;
  unsigned shift = 0;
  unsigned super = 0;
};

// The backend's value for a W3C UI Events code ("KeyD", "F5", "ArrowUp"), or nullopt.
using KeyForCode = std::optional<uint32_t> (*)(std::string_view code);

// Parses "Modifier+...+Code": modifiers "Control" (or "Ctrl"), "Alt", "Shift", "Super" (or "Meta")
// in any order, then exactly one key. The identifier is a hash of the canonical combo (modifiers in
// a fixed order), so it is stable across runs and builds and the same on every desktop.
ShortcutParse parse_shortcut_combo(std::string_view combo, KeyForCode key_for_code,
                                   const ModifierValues& modifiers);

// N of a code "<prefix>N" with N of one or two digits and no leading zero ("F12" → 12), else nullopt.
std::optional<unsigned> numbered_code(std::string_view code, std::string_view prefix);

}  // namespace vornell::platform
