#include "platform/linux/x11_keys.h"

#include <X11/X.h>
#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <array>
#include <string>
#include <utility>

namespace vornell::platform::x11 {
namespace {

struct NamedKey {
  std::string_view code;
  uint32_t keysym;
};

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

// The number after `prefix` when `code` is prefix + a decimal number without leading zeros.
std::optional<unsigned> numbered(std::string_view code, std::string_view prefix) {
  if (!code.starts_with(prefix) || code.size() == prefix.size()) return std::nullopt;
  std::string_view digits = code.substr(prefix.size());
  if (digits.size() > 2 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  unsigned n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

// FNV-1a, 32 bits: small, stable across runs and builds.
uint32_t fnv1a(std::string_view text) {
  uint32_t hash = 2166136261u;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace

std::optional<uint32_t> keysym_for_code(std::string_view code) {
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') {
    return static_cast<uint32_t>(XK_a + (code[3] - 'A'));
  }
  if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') {
    return static_cast<uint32_t>(XK_0 + (code[5] - '0'));
  }
  if (code.size() == 7 && code.starts_with("Numpad") && code[6] >= '0' && code[6] <= '9') {
    return static_cast<uint32_t>(XK_KP_0 + (code[6] - '0'));
  }
  if (auto n = numbered(code, "F"); n && *n >= 1 && *n <= 24) {
    return static_cast<uint32_t>(XK_F1 + (*n - 1));
  }
  for (const auto& key : kNamedKeys) {
    if (key.code == code) return key.keysym;
  }
  return std::nullopt;
}

std::optional<unsigned> modifier_mask(std::string_view name) {
  if (name == "Control" || name == "Ctrl") return ControlMask;
  if (name == "Shift") return ShiftMask;
  if (name == "Alt") return Mod1Mask;
  if (name == "Super" || name == "Meta") return Mod4Mask;
  return std::nullopt;
}

ShortcutParse parse_combo(std::string_view combo) {
  ShortcutParse result;
  auto fail = [&](std::string error) {
    result.error = std::move(error);
    return result;
  };
  const std::string quoted = "'" + std::string(combo) + "'";
  unsigned modifiers = 0;
  std::optional<std::pair<std::string_view, uint32_t>> key;
  size_t begin = 0;
  while (true) {
    size_t end = combo.find('+', begin);
    std::string_view token = combo.substr(begin, end == std::string_view::npos ? end : end - begin);
    if (token.empty()) return fail("empty key name in " + quoted);
    if (auto mask = modifier_mask(token)) {
      modifiers |= *mask;
    } else if (key) {
      return fail("more than one key in " + quoted);
    } else if (auto keysym = keysym_for_code(token)) {
      key.emplace(token, *keysym);
    } else {
      return fail("unknown key '" + std::string(token) + "' in " + quoted);
    }
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  if (!key) return fail("no key in " + quoted);

  std::string canonical;
  if (modifiers & ControlMask) canonical += "Control+";
  if (modifiers & Mod1Mask) canonical += "Alt+";
  if (modifiers & ShiftMask) canonical += "Shift+";
  if (modifiers & Mod4Mask) canonical += "Super+";
  canonical += key->first;

  Shortcut shortcut;
  shortcut.id = fnv1a(canonical);
  shortcut.combo = std::move(canonical);
  shortcut.modifiers = modifiers;
  shortcut.key = key->second;
  result.shortcut = std::move(shortcut);
  return result;
}

}  // namespace vornell::platform::x11
