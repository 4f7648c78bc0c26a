/*
 * Maps W3C key codes to Windows virtual keys and feeds that mapping to the shared shortcut parser.
 * Regular families (letters, digits, numpad digits, function keys) are computed from the code's
 * last characters, and the remaining names come from a table. The combo entry point passes the
 * lookup as a callback, along with the Windows modifier flags.
 */
#include "platform/windows/win_keys.h"

#include <windows.h>

#include <array>
#include <string>
#include <utility>

#include "platform/shortcut_combo.h"

namespace vornell::platform::win {
namespace {

struct NamedKey {
  std::string_view code;
  uint32_t vk;
};

// The OEM keys by their position on a US layout, which is what the W3C codes name.
constexpr std::array kNamedKeys = {
    NamedKey{"Space", VK_SPACE},
    NamedKey{"Enter", VK_RETURN},
    NamedKey{"Tab", VK_TAB},
    NamedKey{"Escape", VK_ESCAPE},
    NamedKey{"Backspace", VK_BACK},
    NamedKey{"Delete", VK_DELETE},
    NamedKey{"Insert", VK_INSERT},
    NamedKey{"Home", VK_HOME},
    NamedKey{"End", VK_END},
    NamedKey{"PageUp", VK_PRIOR},
    NamedKey{"PageDown", VK_NEXT},
    NamedKey{"ArrowUp", VK_UP},
    NamedKey{"ArrowDown", VK_DOWN},
    NamedKey{"ArrowLeft", VK_LEFT},
    NamedKey{"ArrowRight", VK_RIGHT},
    NamedKey{"Minus", VK_OEM_MINUS},
    NamedKey{"Equal", VK_OEM_PLUS},
    NamedKey{"BracketLeft", VK_OEM_4},
    NamedKey{"BracketRight", VK_OEM_6},
    NamedKey{"Backslash", VK_OEM_5},
    NamedKey{"IntlBackslash", VK_OEM_102},
    NamedKey{"Semicolon", VK_OEM_1},
    NamedKey{"Quote", VK_OEM_7},
    NamedKey{"Backquote", VK_OEM_3},
    NamedKey{"Comma", VK_OEM_COMMA},
    NamedKey{"Period", VK_OEM_PERIOD},
    NamedKey{"Slash", VK_OEM_2},
    NamedKey{"PrintScreen", VK_SNAPSHOT},
    NamedKey{"ScrollLock", VK_SCROLL},
    NamedKey{"Pause", VK_PAUSE},
    NamedKey{"ContextMenu", VK_APPS},
    NamedKey{"NumpadAdd", VK_ADD},
    NamedKey{"NumpadSubtract", VK_SUBTRACT},
    NamedKey{"NumpadMultiply", VK_MULTIPLY},
    NamedKey{"NumpadDivide", VK_DIVIDE},
    NamedKey{"NumpadDecimal", VK_DECIMAL},
    NamedKey{"NumpadEnter", VK_RETURN},
    NamedKey{"MediaPlayPause", VK_MEDIA_PLAY_PAUSE},
    NamedKey{"MediaStop", VK_MEDIA_STOP},
    NamedKey{"MediaTrackNext", VK_MEDIA_NEXT_TRACK},
    NamedKey{"MediaTrackPrevious", VK_MEDIA_PREV_TRACK},
    NamedKey{"AudioVolumeMute", VK_VOLUME_MUTE},
    NamedKey{"AudioVolumeDown", VK_VOLUME_DOWN},
    NamedKey{"AudioVolumeUp", VK_VOLUME_UP},
};



}  // namespace

std::optional<uint32_t> virtual_key_for_code(std::string_view code) {
  // Letter virtual keys equal uppercase ASCII, so "KeyD" gives 'D' (0x44). The length test runs
  // first and keeps the index in bounds.
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') {
    return static_cast<uint32_t>(code[3]);
  }
  if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') {
    return static_cast<uint32_t>(code[5]);
  }
  // The exact length leaves names such as "NumpadAdd" to the table. "Numpad7" gives 0x60 + 7 =
  // 0x67.
  if (code.size() == 7 && code.starts_with("Numpad") && code[6] >= '0' && code[6] <= '9') {
    return static_cast<uint32_t>(VK_NUMPAD0 + (code[6] - '0'));
  }
  // VK_F1 to VK_F24 are contiguous: "F5" gives 0x70 + 4 = 0x74. The range check stops larger
  // numbers from running into unrelated keys.
  if (auto n = numbered_code(code, "F"); n && *n >= 1 && *n <= 24) {
    return static_cast<uint32_t>(VK_F1 + (*n - 1));
  }
  // The match is exact and case-sensitive. "Enter" and "NumpadEnter" share VK_RETURN, so the
  // result can't tell them apart.
  for (const auto& key : kNamedKeys) {
    if (key.code == code) return key.vk;
  }
  return std::nullopt;
}


ShortcutParse parse_combo(std::string_view combo) {
  // The flags go in by position, so their order matters.
  return parse_shortcut_combo(combo, virtual_key_for_code, {MOD_CONTROL, MOD_ALT, MOD_SHIFT, MOD_WIN});
}

}  // namespace vornell::platform::win
