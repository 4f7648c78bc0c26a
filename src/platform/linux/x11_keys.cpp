/*
 * Maps W3C key codes to X11 keysyms: letters, digits, numpad digits and function keys are computed
 * as offsets into runs of keysyms, the rest come from a fixed table. parse_combo hands that lookup
 * and the X11 modifier masks to the shared parser, which calls it at most once per combo. No state
 * is kept between calls.
 */
#include "platform/linux/x11_keys.h"

#include <X11/X.h>
#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <array>
#include <string>
#include <utility>

#include "platform/shortcut_combo.h"

namespace vornell::platform::x11 {
namespace {

struct NamedKey {
  std::string_view code;
  uint32_t keysym;
};

// Searched from the top by exact, case-sensitive match, so a second entry for the same code would
// never be reached.
constexpr std::array kNamedKeys = {
    NamedKey{"Space", XK_space},
    NamedKey{"Enter", XK_Return},
    NamedKey{"Tab", XK_Tab},
    NamedKey{"Escape", XK_Escape},
    NamedKey{"Backspace", XK_BackSpace},
    NamedKey{"Delete", XK_Delete},
    NamedKey{"Insert", XK_Insert},
    NamedKey{"Home", XK_Home},
    NamedKey{"End", XK_End},
    NamedKey{"PageUp", XK_Prior},
    NamedKey{"PageDown", XK_Next},
    NamedKey{"ArrowUp", XK_Up},
    NamedKey{"ArrowDown", XK_Down},
    NamedKey{"ArrowLeft", XK_Left},
    NamedKey{"ArrowRight", XK_Right},
    NamedKey{"Minus", XK_minus},
    NamedKey{"Equal", XK_equal},
    NamedKey{"BracketLeft", XK_bracketleft},
    NamedKey{"BracketRight", XK_bracketright},
    NamedKey{"Backslash", XK_backslash},
    NamedKey{"IntlBackslash", XK_less},
    NamedKey{"Semicolon", XK_semicolon},
    NamedKey{"Quote", XK_apostrophe},
    NamedKey{"Backquote", XK_grave},
    NamedKey{"Comma", XK_comma},
    NamedKey{"Period", XK_period},
    NamedKey{"Slash", XK_slash},
    NamedKey{"PrintScreen", XK_Print},
    NamedKey{"ScrollLock", XK_Scroll_Lock},
    NamedKey{"Pause", XK_Pause},
    NamedKey{"ContextMenu", XK_Menu},
    NamedKey{"NumpadAdd", XK_KP_Add},
    NamedKey{"NumpadSubtract", XK_KP_Subtract},
    NamedKey{"NumpadMultiply", XK_KP_Multiply},
    NamedKey{"NumpadDivide", XK_KP_Divide},
    NamedKey{"NumpadDecimal", XK_KP_Decimal},
    NamedKey{"NumpadEnter", XK_KP_Enter},
    NamedKey{"NumpadEqual", XK_KP_Equal},
    NamedKey{"MediaPlayPause", XF86XK_AudioPlay},
    NamedKey{"MediaStop", XF86XK_AudioStop},
    NamedKey{"MediaTrackNext", XF86XK_AudioNext},
    NamedKey{"MediaTrackPrevious", XF86XK_AudioPrev},
    NamedKey{"AudioVolumeMute", XF86XK_AudioMute},
    NamedKey{"AudioVolumeDown", XF86XK_AudioLowerVolume},
    NamedKey{"AudioVolumeUp", XF86XK_AudioRaiseVolume},
};



}  // namespace

std::optional<uint32_t> keysym_for_code(std::string_view code) {
  // The length test comes first, so code[3] exists. "KeyD" gives XK_a + 3 = XK_d, the lower-case
  // keysym; Shift travels in the modifier mask.
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') {
    return static_cast<uint32_t>(XK_a + (code[3] - 'A'));
  }
  if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') {
    return static_cast<uint32_t>(XK_0 + (code[5] - '0'));
  }
  // "NumpadAdd" has nine characters, so it falls through to the table.
  if (code.size() == 7 && code.starts_with("Numpad") && code[6] >= '0' && code[6] <= '9') {
    return static_cast<uint32_t>(XK_KP_0 + (code[6] - '0'));
  }
  // "F5" is XK_F1 + 4; the range check refuses "F0", which numbered_code returns as 0.
  if (auto n = numbered_code(code, "F"); n && *n >= 1 && *n <= 24) {
    return static_cast<uint32_t>(XK_F1 + (*n - 1));
  }
  for (const auto& key : kNamedKeys) {
    if (key.code == code) return key.keysym;
  }
  return std::nullopt;
}


ShortcutParse parse_combo(std::string_view combo) {
  // The masks follow the field order of ModifierValues. By X11 convention Mod1 carries Alt and
  // Mod4 Super.
  return parse_shortcut_combo(combo, keysym_for_code, {ControlMask, Mod1Mask, ShiftMask, Mod4Mask});
}

}  // namespace vornell::platform::x11
