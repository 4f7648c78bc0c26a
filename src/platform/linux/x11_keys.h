#pragma once
// W3C UI Events key codes and modifier names as X11 keysyms and modifier masks. Plain data, no
// display needed.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/global_hotkeys.h"

namespace vornell::platform::x11 {

// The keysym that the US layout gives the key with this code ("KeyD" → XK_d, "Digit1" → XK_1,
// "ArrowUp" → XK_Up, "F5" → XK_F5), or nullopt for an unknown code.
std::optional<uint32_t> keysym_for_code(std::string_view code);

// Parses "Modifier+...+Code" with this backend's values (shortcut_combo.h).
ShortcutParse parse_combo(std::string_view combo);

}  // namespace vornell::platform::x11
