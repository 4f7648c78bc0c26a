#include "platform/windows/win_keys.h"

#include <windows.h>

#include <array>
#include <string>
#include <utility>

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

// FNV-1a, 32 bits: small, stable across runs and builds (the Linux backend's identifier too).
uint32_t fnv1a(std::string_view text) {
  uint32_t hash = 2166136261u;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace

std::optional<uint32_t> virtual_key_for_code(std::string_view code) {
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') {
    return static_cast<uint32_t>(code[3]);
  }
  if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') {
    return static_cast<uint32_t>(code[5]);
  }
  if (code.size() == 7 && code.starts_with("Numpad") && code[6] >= '0' && code[6] <= '9') {
    return static_cast<uint32_t>(VK_NUMPAD0 + (code[6] - '0'));
  }
  if (auto n = numbered(code, "F"); n && *n >= 1 && *n <= 24) {
    return static_cast<uint32_t>(VK_F1 + (*n - 1));
  }
  for (const auto& key : kNamedKeys) {
    if (key.code == code) return key.vk;
  }
  return std::nullopt;
}

std::optional<unsigned> modifier_flag(std::string_view name) {
  if (name == "Control" || name == "Ctrl") return MOD_CONTROL;
  if (name == "Shift") return MOD_SHIFT;
  if (name == "Alt") return MOD_ALT;
  if (name == "Super" || name == "Meta") return MOD_WIN;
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
    if (auto flag = modifier_flag(token)) {
      modifiers |= *flag;
    } else if (key) {
      return fail("more than one key in " + quoted);
    } else if (auto vk = virtual_key_for_code(token)) {
      key.emplace(token, *vk);
    } else {
      return fail("unknown key '" + std::string(token) + "' in " + quoted);
    }
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  if (!key) return fail("no key in " + quoted);

  std::string canonical;
  if (modifiers & MOD_CONTROL) canonical += "Control+";
  if (modifiers & MOD_ALT) canonical += "Alt+";
  if (modifiers & MOD_SHIFT) canonical += "Shift+";
  if (modifiers & MOD_WIN) canonical += "Super+";
  canonical += key->first;

  Shortcut shortcut;
  shortcut.id = fnv1a(canonical);
  shortcut.combo = std::move(canonical);
  shortcut.modifiers = modifiers;
  shortcut.key = key->second;
  result.shortcut = std::move(shortcut);
  return result;
}

}  // namespace vornell::platform::win
