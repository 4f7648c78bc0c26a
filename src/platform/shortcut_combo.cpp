/*
 * Splits a combo at each '+', sorts the tokens into modifier flags and one key, and rebuilds the
 * text in a fixed order. The id is hashed from that rebuilt text, not from the backend's key
 * value. The first bad token ends parsing with an error that quotes the whole combo.
 */
#include "platform/shortcut_combo.h"

#include <string>
#include <utility>

namespace vornell::platform {
namespace {

// FNV-1a, 32 bits: small, stable across runs and builds.
uint32_t fnv1a(std::string_view text) {
  uint32_t hash = 2166136261u;
  // Unsigned bytes keep a value above 127 from being sign-extended into the hash.
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

// The values index held[4] in parse_shortcut_combo, so they must stay 0 to 3.
enum class Modifier { control, alt, shift, super };

std::optional<Modifier> modifier_named(std::string_view name) {
  if (name == "Control" || name == "Ctrl") return Modifier::control;
  if (name == "Alt") return Modifier::alt;
  if (name == "Shift") return Modifier::shift;
  if (name == "Super" || name == "Meta") return Modifier::super;
  return std::nullopt;
}

}  // namespace

std::optional<unsigned> numbered_code(std::string_view code, std::string_view prefix) {
  if (!code.starts_with(prefix)) return std::nullopt;
  std::string_view digits = code.substr(prefix.size());
  // Two digits keep n within 99. "F05" is refused, but "F0" passes as 0, so callers check the
  // range.
  if (digits.empty() || digits.size() > 2 || (digits.size() > 1 && digits[0] == '0')) {
    return std::nullopt;
  }
  unsigned n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

ShortcutParse parse_shortcut_combo(std::string_view combo, KeyForCode key_for_code,
                                   const ModifierValues& values) {
  ShortcutParse result;
  auto fail = [&](std::string error) {
    result.error = std::move(error);
    return result;
  };
  const std::string quoted = "'" + std::string(combo) + "'";
  bool held[4] = {};
  std::optional<std::pair<std::string_view, uint32_t>> key;
  size_t begin = 0;
  while (true) {
    size_t end = combo.find('+', begin);
    std::string_view token = combo.substr(begin, end == std::string_view::npos ? end : end - begin);
    // Catches an empty combo and a stray '+': after "Control+" begin equals the length, where
    // substr still yields an empty view.
    if (token.empty()) return fail("empty key name in " + quoted);
    // A repeated modifier, as in "Ctrl+Control+KeyD", sets the same flag again.
    if (auto modifier = modifier_named(token)) {
      held[static_cast<int>(*modifier)] = true;
    } else if (key) {
      return fail("more than one key in " + quoted);
    } else if (auto value = key_for_code(token)) {
      key.emplace(token, *value);
    } else {
      return fail("unknown key '" + std::string(token) + "' in " + quoted);
    }
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  if (!key) return fail("no key in " + quoted);

  std::string canonical;
  unsigned modifiers = 0;
  // Must match in_order entry by entry; another order or name would change the ids.
  // "Shift+Ctrl+KeyD" becomes "Control+Shift+KeyD".
  const std::pair<const char*, unsigned> order[] = {
      {"Control+", values.control}, {"Alt+", values.alt}, {"Shift+", values.shift},
      {"Super+", values.super}};
  const Modifier in_order[] = {Modifier::control, Modifier::alt, Modifier::shift, Modifier::super};
  for (int i = 0; i < 4; ++i) {
    if (!held[static_cast<int>(in_order[i])]) continue;
    canonical += order[i].first;
    modifiers |= order[i].second;
  }
  canonical += key->first;

  Shortcut shortcut;
  // Hashed before canonical is moved from.
  shortcut.id = fnv1a(canonical);
  shortcut.combo = std::move(canonical);
  shortcut.modifiers = modifiers;
  shortcut.key = key->second;
  result.shortcut = std::move(shortcut);
  return result;
}

}  // namespace vornell::platform
