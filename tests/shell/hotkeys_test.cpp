#include "shell/hotkeys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "shell_test_support.h"
#include "support/log_capture.h"

namespace vornell {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

TEST(NormalizeCombo, SpellsCombosTheWayTheFacilityNamesKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {"Ctrl+Shift+D", "Control+Shift+KeyD"},
      {"Ctrl+Shift+d", "Control+Shift+KeyD"},
      {"Control+Shift+1", "Control+Shift+Digit1"},
      {"Alt + F5", "Alt+F5"},
      {" Ctrl\t+ Shift +L ", "Control+Shift+KeyL"},
      {"Control+Shift+ArrowUp", "Control+Shift+ArrowUp"},
      {"Control+Shift+", "Control+Shift+"},  // the empty last token stays
      {"ctrl+k", "ctrl+KeyK"},               // only "Ctrl" exactly is renamed
      {"Shift+4294967295", "Shift+Digit4294967295"},
      {"Shift+4294967296", "Shift+4294967296"},  // beyond 32 bits: not a number token
      {"Shift+-1", "Shift+-1"},
      {"", ""},
  };
  for (const auto& [stored, normalized] : cases) EXPECT_EQ(normalize_combo(stored), normalized);
}

// Parses like the X11 facility does for the parts that matter here: an empty token is an error,
// the identifier depends on the text. Registration fails for combos in `refused` and for an
// identifier registered twice.
class FakeShortcuts : public platform::GlobalShortcuts {
 public:
  void unregister_all() override {
    ++unregister_calls;
    registered.clear();
  }
  platform::ShortcutParse parse(const std::string& combo) const override {
    platform::ShortcutParse result;
    if (combo.empty() || combo.back() == '+' || combo.find("++") != std::string::npos) {
      result.error = "empty key name in '" + combo + "'";
      return result;
    }
    result.shortcut =
        platform::Shortcut{static_cast<uint32_t>(std::hash<std::string>{}(combo)), combo, 0, 0};
    return result;
  }
  std::optional<std::string> register_shortcut(const platform::Shortcut& s) override {
    if (refused.count(s.combo)) return s.combo + " is taken by another program";
    if (!registered.insert(s.id).second) return s.combo + " is already registered";
    return std::nullopt;
  }
  int event_fd() const override { return -1; }
  void process_events() override {}

  int unregister_calls = 0;
  std::set<uint32_t> registered;
  std::set<std::string> refused;
};

uint32_t id_of(const std::string& combo) {
  return static_cast<uint32_t>(std::hash<std::string>{}(combo));
}

TEST(RegisterHotkeys, RegistersTheDefaultsInOrderWithTheirLines) {
  FakeShortcuts shortcuts;
  testing::LogCapture log;
  auto map = register_hotkeys(shortcuts, hotkey_combos(EngineState{}));
  EXPECT_EQ(shortcuts.unregister_calls, 1);
  EXPECT_EQ(map, (HotkeyMap{{id_of("Control+Shift+KeyD"), "toggle"},
                            {id_of("Control+Shift+KeyL"), "skip"},
                            {id_of("Control+Shift+KeyO"), "overlay"},
                            {id_of("Control+Alt+Shift+KeyD"), "dump"}}));
  const auto id = [](const char* c) { return std::to_string(id_of(c)); };
  EXPECT_THAT(
      log.texts(),
      ElementsAre(
          "[vornell] Unregistered all hotkeys.",
          "[vornell] Parsing combo: 'Ctrl+Shift+D' -> 'Control+Shift+KeyD'",
          "[vornell] OK registered toggle (Control+Shift+KeyD) id=" + id("Control+Shift+KeyD"),
          "[vornell] Parsing combo: 'Ctrl+Shift+L' -> 'Control+Shift+KeyL'",
          "[vornell] OK registered skip (Control+Shift+KeyL) id=" + id("Control+Shift+KeyL"),
          "[vornell] Parsing combo: 'Ctrl+Shift+O' -> 'Control+Shift+KeyO'",
          "[vornell] OK registered overlay (Control+Shift+KeyO) id=" + id("Control+Shift+KeyO"),
          "[vornell] Parsing combo: 'Ctrl+Alt+Shift+D' -> 'Control+Alt+Shift+KeyD'",
          "[vornell] OK registered dump (Control+Alt+Shift+KeyD) id=" +
              id("Control+Alt+Shift+KeyD")));
}

TEST(RegisterHotkeys, SkipsEmptyCombosSilentlyAndKeepsGoingAfterFailures) {
  FakeShortcuts shortcuts;
  shortcuts.refused = {"Control+Shift+KeyO"};
  testing::LogCapture log;
  auto map = register_hotkeys(shortcuts, {"Control+Shift+", "", "Ctrl+Shift+O", ""});
  EXPECT_THAT(map, IsEmpty());
  std::vector<std::string> errors;
  for (const auto& line : log.lines()) {
    if (line.stream == LogStream::err) errors.push_back(line.text);
    EXPECT_EQ(line.text.find("skip"), std::string::npos) << line.text;
  }
  EXPECT_THAT(errors,
              ElementsAre("[vornell] INVALID combo toggle (Control+Shift+): empty key name in "
                          "'Control+Shift+'",
                          "[vornell] FAILED to register overlay (Control+Shift+KeyO): "
                          "Control+Shift+KeyO is taken by another program"));
}

TEST(RegisterHotkeys, TwoActionsOnOneComboLeaveThatComboDoingNothing) {
  FakeShortcuts shortcuts;
  testing::LogCapture log;
  auto map = register_hotkeys(shortcuts, {"Ctrl+Shift+D", "Control+Shift+D", "Ctrl+Shift+O", ""});
  // The later action replaced the earlier one in the table, then its registration was refused and
  // its entry removed.
  EXPECT_EQ(map, (HotkeyMap{{id_of("Control+Shift+KeyO"), "overlay"}}));
}

TEST(RefreshHotkeys, ReplacesTheTableFromTheCurrentSettings) {
  testing::TestApp t;
  t.hotkeys.replace({{1, "toggle"}});
  t.state.write([](EngineState& s) {
    s.keybind_toggle_delay = "Alt+F5";
    s.keybind_skip_live = "";
    s.keybind_overlay_toggle = "";
    s.keybind_dump = "";
  });
  FakeShortcuts shortcuts;
  testing::LogCapture log;
  refresh_hotkeys(t.state, t.hotkeys, shortcuts);
  EXPECT_EQ(t.hotkeys.snapshot(), (HotkeyMap{{id_of("Alt+F5"), "toggle"}}));
}

TEST(OverlayWindowOps, BringsTheMiniPlayerForwardOrAway) {
  using S = platform::WindowState;
  const S hidden{false, false, false};
  const S minimized{true, true, false};
  const S behind{true, false, false};
  const S focused{true, false, true};
  const auto show = show_ops();
  EXPECT_EQ(overlay_window_ops("fg_min", focused), std::vector{WindowOp::minimize});
  EXPECT_EQ(overlay_window_ops("fg_min", behind), std::vector{WindowOp::focus});
  EXPECT_EQ(overlay_window_ops("fg_min", minimized), show);
  EXPECT_EQ(overlay_window_ops("fg_min", hidden), show);
  EXPECT_EQ(overlay_window_ops("fg_tray", behind), std::vector{WindowOp::hide});
  EXPECT_EQ(overlay_window_ops("fg_tray", minimized), std::vector{WindowOp::hide});
  EXPECT_EQ(overlay_window_ops("fg_tray", hidden), show);
  EXPECT_EQ(overlay_window_ops("show_only", focused), show);
  EXPECT_EQ(overlay_window_ops("anything else", hidden), show);
  EXPECT_EQ(show, (std::vector{WindowOp::show, WindowOp::unminimize, WindowOp::focus}));
}

TEST(TrayToggleOps, AVisibleMiniPlayerGoesToTheTrayAnyOtherComesBack) {
  EXPECT_EQ(tray_toggle_ops({true, false, false}), std::vector{WindowOp::hide});
  EXPECT_EQ(tray_toggle_ops({true, true, false}), std::vector{WindowOp::hide});
  EXPECT_EQ(tray_toggle_ops({false, false, false}), show_ops());
}

class HotkeyPress : public ::testing::Test {
 protected:
  void SetUp() override {
    t.hotkeys.replace({{1, "toggle"}, {2, "skip"}, {3, "overlay"}, {4, "mystery"}, {5, "dump"}});
  }
  EngineState state() const { return t.state.snapshot(); }

  testing::TestApp t;
  testing::RecordingWindows windows;
};

TEST_F(HotkeyPress, ToggleArmsTheStoredDelayOnceAndReleasesDoNothing) {
  t.state.write([](EngineState& s) { s.hk_toggle_delay_ms = 45000; });
  handle_hotkey(t.state, t.hotkeys, windows, 1, false);
  EXPECT_EQ(state().target_delay_ms, 0u);
  handle_hotkey(t.state, t.hotkeys, windows, 1, true);
  EXPECT_EQ(state().target_delay_ms, 45000u);
  EXPECT_EQ(state().mode, "building");
  t.state.write([](EngineState& s) { s.hk_toggle_delay_ms = 10000; });
  handle_hotkey(t.state, t.hotkeys, windows, 1, true);  // starts a delay, never switches one
  EXPECT_EQ(state().target_delay_ms, 45000u);
}

TEST_F(HotkeyPress, SkipGoesLiveOrDisconnected) {
  t.state.write([](EngineState& s) {
    s.target_delay_ms = 30000;
    s.mode = "vornell";
  });
  handle_hotkey(t.state, t.hotkeys, windows, 2, true);
  EXPECT_EQ(state().target_delay_ms, 0u);
  EXPECT_EQ(state().mode, "disconnected");
  EXPECT_TRUE(state().skip_requested);
}

TEST_F(HotkeyPress, OverlayAppliesTheChosenActionToTheMiniPlayer) {
  t.state.write([](EngineState& s) { s.keybind_overlay_action = "fg_tray"; });
  windows.state = {true, false, false};
  handle_hotkey(t.state, t.hotkeys, windows, 3, true);
  ASSERT_EQ(windows.adjustments.size(), 1u);
  EXPECT_EQ(windows.adjustments[0].label, "main");
  EXPECT_EQ(windows.adjustments[0].ops, std::vector{WindowOp::hide});
}

TEST_F(HotkeyPress, DumpAsksThePlayoutForTheConfiguredLengthOnlyWhileDelayed) {
  t.state.write([](EngineState& s) { s.dump_takers.push_back({1, 0, Clock::now() + std::chrono::hours(1)}); });
  handle_hotkey(t.state, t.hotkeys, windows, 5, true);
  EXPECT_FALSE(state().dump_request_ms) << "nothing is held back at delay 0";
  t.state.write([](EngineState& s) {
    s.target_delay_ms = 30000;
    s.dump_secs = 7;
  });
  handle_hotkey(t.state, t.hotkeys, windows, 5, true);
  EXPECT_EQ(state().dump_request_ms, 7000u);
}

TEST_F(HotkeyPress, DumpWithNoOutputRunningIsDroppedAtOnce) {
  t.state.write([](EngineState& s) {
    s.target_delay_ms = 30000;
    s.dump_secs = 7;
  });
  handle_hotkey(t.state, t.hotkeys, windows, 5, true);
  EXPECT_FALSE(state().dump_request_ms) << "a press between streams never cuts the next one";
}

TEST_F(HotkeyPress, UnknownIdentifiersAndActionsDoNothing) {
  const EngineState before = state();
  handle_hotkey(t.state, t.hotkeys, windows, 99, true);
  handle_hotkey(t.state, t.hotkeys, windows, 4, true);
  EXPECT_EQ(state().target_delay_ms, before.target_delay_ms);
  EXPECT_EQ(state().mode, before.mode);
  EXPECT_FALSE(state().skip_requested);
  EXPECT_TRUE(windows.adjustments.empty());
}

}  // namespace
}  // namespace vornell
