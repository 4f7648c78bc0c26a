/*
 * Checks the translation of W3C key codes to X11 keysyms and, built on it, the parsing of combos
 * such as Control+Shift+KeyD. A parsed combo gives a modifier mask, a keysym and an identifier; a
 * combo that fails leaves the shortcut empty and puts the reason in the error text. The tests go
 * from single codes to whole combos to the wording of the errors.
 */
#include "platform/linux/x11_keys.h"

#include <gtest/gtest.h>

// After gtest: X11 defines None as a macro.
#include <X11/X.h>
#include <X11/keysym.h>

namespace vornell::platform::x11 {
namespace {

TEST(X11Keys, MapsW3cCodesToKeysyms) {
  // Letters map to the lower-case keysym, XK_a rather than XK_A; Shift belongs in the modifier
  // mask.
  const std::pair<const char*, uint32_t> known[] = {
      {"KeyA", XK_a},          {"KeyD", XK_d},
      {"KeyZ", XK_z},          {"Digit0", XK_0},
      {"Digit9", XK_9},        {"F1", XK_F1},
      {"F5", XK_F5},           {"F24", XK_F24},
      {"Numpad7", XK_KP_7},    {"NumpadAdd", XK_KP_Add},
      {"Space", XK_space},     {"ArrowUp", XK_Up},
      {"PageDown", XK_Next},   {"Minus", XK_minus},
      {"Backquote", XK_grave}, {"Escape", XK_Escape},
  };
  for (const auto& [code, keysym] : known) EXPECT_EQ(keysym_for_code(code), keysym) << code;
  // Near misses: matching is exact in case and length, digits end at 9, and function keys run from
  // F1 to F24 without a leading zero.
  for (const char* unknown : {"", "D", "Keyd", "KeyAA", "Digit10", "F0", "F25", "F05", "Foo"}) {
    EXPECT_EQ(keysym_for_code(unknown), std::nullopt) << unknown;
  }
}

TEST(X11Keys, ParsesCombosWithStableIdentifiers) {
  auto a = parse_combo("Control+Shift+KeyD");
  // Has to stop the test on failure, since the lines below dereference the optional.
  ASSERT_TRUE(a.shortcut) << a.error;
  EXPECT_EQ(a.shortcut->modifiers, unsigned(ControlMask | ShiftMask));
  EXPECT_EQ(a.shortcut->key, uint32_t(XK_d));
  EXPECT_EQ(a.shortcut->combo, "Control+Shift+KeyD");
  // Same combo, same identifier, in any modifier order or spelling.
  EXPECT_EQ(parse_combo("Shift+Control+KeyD").shortcut->id, a.shortcut->id);
  EXPECT_EQ(parse_combo("Ctrl+Shift+KeyD").shortcut->id, a.shortcut->id);
  EXPECT_NE(parse_combo("Control+KeyD").shortcut->id, a.shortcut->id);
  // Alt is looked for in Mod1 and Super in Mod4.
  EXPECT_EQ(parse_combo("Alt+Super+F5").shortcut->modifiers, unsigned(Mod1Mask | Mod4Mask));
  EXPECT_EQ(parse_combo("F5").shortcut->modifiers, 0u);
}

TEST(X11Keys, ExplainsWhyAComboDoesNotParse) {
  // A trailing plus leaves an empty last part, which is reported as such and not as a missing key.
  // A part that is neither a modifier nor a key is called an unknown key even where a modifier
  // would stand, as with Hyper.
  const std::pair<const char*, const char*> cases[] = {
      {"Control+Shift+", "empty key name in 'Control+Shift+'"},
      {"", "empty key name in ''"},
      {"Control+Shift", "no key in 'Control+Shift'"},
      {"KeyA+KeyB", "more than one key in 'KeyA+KeyB'"},
      {"Control+Shift+D", "unknown key 'D' in 'Control+Shift+D'"},
      {"Hyper+KeyD", "unknown key 'Hyper' in 'Hyper+KeyD'"},
  };
  for (const auto& [combo, error] : cases) {
    auto parsed = parse_combo(combo);
    EXPECT_FALSE(parsed.shortcut) << combo;
    EXPECT_EQ(parsed.error, error);
  }
}

}  // namespace
}  // namespace vornell::platform::x11
