#pragma once
// W3C UI Events key codes and modifier names as Windows virtual-key codes and RegisterHotKey
// modifier flags. Plain data, no window needed.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/global_hotkeys.h"

namespace vornell::platform::win {

// The virtual key of the key with this code ("KeyD" → 'D', "Digit1" → '1', "ArrowUp" → VK_UP,
// "F5" → VK_F5, "Minus" → VK_OEM_MINUS), or nullopt for an unknown code.
std::optional<uint32_t> virtual_key_for_code(std::string_view code);

// Parses "Modifier+...+Code" with this backend's values (shortcut_combo.h).
ShortcutParse parse_combo(std::string_view combo);

}  // namespace vornell::platform::win
