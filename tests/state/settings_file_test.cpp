#include "state/settings_file.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <csignal>

#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files.h"
#include "state/engine_state.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vornell {
namespace {

using ::testing::HasSubstr;
using testing::LogCapture;
using testing::TempDir;

// A complete file as the program writes it, with one destination.
const char* kFullFile = R"({
  "protective_buffer_secs": 120,
  "chatbot_publish_enabled": true,
  "keybind_toggle_delay": "Ctrl+Alt+D",
  "keybind_skip_live": "Ctrl+Alt+L",
  "keybind_overlay_toggle": "Ctrl+Alt+O",
  "hk_toggle_delay_ms": 45000,
  "main_always_on_top": true,
  "keybind_overlay_action": "fg_tray",
  "run_at_startup": true,
  "overlay_style": "badge",
  "overlay_bg_opacity": 40,
  "overlay_color": "green",
  "overlay_show_badge": false,
  "overlay_show_popup": true,
  "overlay_show_icon": false,
  "destinations": [
    {
      "id": "1700000000000",
      "name": "Twitch \"main\"",
      "platform": "twitch",
      "url": "rtmp://live.twitch.tv/app",
      "key_set": false,
      "enabled": true,
      "input": "horizontal",
      "cloaked": false
    }
  ],
  "vertical_enabled": true,
  "vertical_port": 1937,
  "finish_tail": false,
  "dump_secs": 25,
  "keybind_dump": "Ctrl+Alt+X",
  "overlay_show_dump": true,
  "lan_control": true,
  "lan_port": 3101
})";

std::string replace(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST(SettingsFile, CompleteFileRoundTripsByteForByte) {
  auto state = parse_settings(kFullFile);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->protective_buffer_secs, 120u);
  EXPECT_EQ(state->hk_toggle_delay_ms, 45000u);
  EXPECT_EQ(state->vertical_port, 1937);
  EXPECT_FALSE(state->finish_tail);
  ASSERT_EQ(state->destinations.size(), 1u);
  EXPECT_EQ(state->destinations[0].name, "Twitch \"main\"");
  EXPECT_EQ(serialize_settings(*state), kFullFile);
}

TEST(SettingsFile, DefaultsSerialiseInFileOrderWithoutTrailingNewline) {
  std::string text = serialize_settings(EngineState{});
  EXPECT_EQ(text.substr(0, 31), "{\n  \"protective_buffer_secs\": 6");
  EXPECT_THAT(text, HasSubstr("\"destinations\": [],\n"));
  EXPECT_EQ(text.back(), '}');
  // Everything a first run writes reads back as the same settings.
  auto again = parse_settings(text);
  ASSERT_TRUE(again);
  EXPECT_EQ(serialize_settings(*again), text);
}

TEST(SettingsFile, OlderFilesLoadWithIfMissingValues) {
  std::string text = kFullFile;
  for (const char* line :
       {"  \"protective_buffer_secs\": 120,\n", "  \"chatbot_publish_enabled\": true,\n",
        "  \"keybind_overlay_toggle\": \"Ctrl+Alt+O\",\n", "  \"main_always_on_top\": true,\n",
        "  \"keybind_overlay_action\": \"fg_tray\",\n", "  \"run_at_startup\": true,\n",
        "      \"input\": \"horizontal\",\n"}) {
    text = replace(text, line, "");
  }
  text = replace(text, ",\n      \"cloaked\": false", "");
  text = replace(text,
                 ",\n  \"vertical_enabled\": true,\n  \"vertical_port\": 1937,\n  \"finish_tail\": "
                 "false,\n  \"dump_secs\": 25,\n  \"keybind_dump\": \"Ctrl+Alt+X\",\n  "
                 "\"overlay_show_dump\": true,\n  \"lan_control\": true,\n  \"lan_port\": 3101",
                 "");
  auto s = parse_settings(text);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->protective_buffer_secs, 60u);
  EXPECT_FALSE(s->chatbot_publish_enabled);
  EXPECT_EQ(s->keybind_overlay_toggle, "Ctrl+Shift+O");
  EXPECT_FALSE(s->main_always_on_top);
  EXPECT_EQ(s->keybind_overlay_action, "fg_min");
  EXPECT_FALSE(s->run_at_startup);
  EXPECT_FALSE(s->vertical_enabled);
  EXPECT_EQ(s->vertical_port, 1936);
  EXPECT_TRUE(s->finish_tail) << "a file of an older version finishes the tail";
  EXPECT_EQ(s->dump_secs, 10u);
  EXPECT_EQ(s->keybind_dump, "Ctrl+Alt+Shift+D");
  EXPECT_FALSE(s->overlay_show_dump);
  EXPECT_FALSE(s->lan_control);
  EXPECT_EQ(s->lan_port, 3001);
  EXPECT_EQ(s->destinations[0].input, "horizontal");
  EXPECT_FALSE(s->destinations[0].cloaked);
}

// A hand-edited port the settings page would have refused starts the default one instead, and
// the rest of the file still counts.
TEST(SettingsFile, ALanPortOutsideTheAllowedOnesReadsAsTheDefault) {
  for (const char* port : {"80", "1023", "3000", "1935", "65536", "99999999999"}) {
    SCOPED_TRACE(port);
    auto s = parse_settings(
        replace(kFullFile, "\"lan_port\": 3101", std::string("\"lan_port\": ") + port));
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->lan_port, 3001);
    EXPECT_TRUE(s->lan_control);
  }
  for (const char* port : {"1024", "65535"}) {
    auto s = parse_settings(
        replace(kFullFile, "\"lan_port\": 3101", std::string("\"lan_port\": ") + port));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->lan_port, std::stoi(port));
  }
  EXPECT_FALSE(parse_settings(replace(kFullFile, "\"lan_port\": 3101", "\"lan_port\": -1")));
  EXPECT_FALSE(parse_settings(replace(kFullFile, "\"lan_control\": true", "\"lan_control\": 1")));
}

TEST(SettingsFile, LegacyKeyIsReadButNeverWrittenAndKeySetNeverRead) {
  std::string text =
      replace(kFullFile, "\"key_set\": false", "\"key_set\": true,\n      \"key\": \"live_sk\"");
  text = replace(text, "\"vertical_port\": 1937",
                 "\"vertical_port\": 1937,\n  \"extra\": {\"a\": [1, 2.5]}");
  auto s = parse_settings(text);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->destinations[0].key, "live_sk");
  EXPECT_FALSE(s->destinations[0].key_set);
  std::string saved = serialize_settings(*s);
  EXPECT_THAT(saved, ::testing::Not(HasSubstr("live_sk")));
  EXPECT_THAT(saved, ::testing::Not(HasSubstr("extra")));
  EXPECT_THAT(saved, HasSubstr("\"key_set\": false"));
}

TEST(SettingsFile, ProtectiveBufferIsCappedAtLoad) {
  auto s = parse_settings(
      replace(kFullFile, "\"protective_buffer_secs\": 120", "\"protective_buffer_secs\": 900"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->protective_buffer_secs, 300u);
}

TEST(SettingsFile, OneFaultMakesTheWholeFileUnusable) {
  const std::map<std::string, std::pair<std::string, std::string>> cases = {
      {"float", {"\"protective_buffer_secs\": 120", "\"protective_buffer_secs\": 60.0"}},
      {"negative", {"\"overlay_bg_opacity\": 40", "\"overlay_bg_opacity\": -1"}},
      {"u16 out of range", {"\"vertical_port\": 1937", "\"vertical_port\": 65536"}},
      {"u32 out of range", {"\"overlay_bg_opacity\": 40", "\"overlay_bg_opacity\": 4294967296"}},
      {"u64 out of range",
       {"\"hk_toggle_delay_ms\": 45000", "\"hk_toggle_delay_ms\": 18446744073709551616"}},
      {"number beyond a double",
       {"\"hk_toggle_delay_ms\": 45000", "\"hk_toggle_delay_ms\": 1e400"}},
      {"string for bool", {"\"run_at_startup\": true", "\"run_at_startup\": \"true\""}},
      {"number for string", {"\"overlay_color\": \"green\"", "\"overlay_color\": 3"}},
      {"missing required", {"  \"overlay_show_icon\": false,\n", ""}},
      {"destination without enabled", {"      \"enabled\": true,\n", ""}},
      {"destination without id", {"      \"id\": \"1700000000000\",\n", ""}},
      {"duplicate key",
       {"\"run_at_startup\": true", "\"run_at_startup\": true, \"run_at_startup\": false"}},
      {"duplicate in destination", {"\"enabled\": true", "\"enabled\": true, \"enabled\": true"}},
      {"trailing garbage", {"\n}", "\n}x"}},
      {"not an object", {"{\n  \"protective", "[{\n  \"protective"}},
  };
  for (const auto& [name, edit] : cases) {
    std::string text = kFullFile;
    if (name == "not an object") text += "]";
    auto parsed = parse_settings(replace(text, edit.first, edit.second));
    ASSERT_FALSE(parsed) << name;
    EXPECT_FALSE(parsed.error().empty()) << name;
  }
  EXPECT_TRUE(parse_settings(std::string(kFullFile) + " \n\t ")) << "trailing whitespace is fine";
  EXPECT_FALSE(parse_settings(std::string(kFullFile) + "\xff")) << "invalid UTF-8";
}

TEST(SettingsPath, FirstUsableFolderWins) {
  TempDir dir;
  auto p = dir.path();
  struct Case {
    std::map<std::string, std::string> env;
    std::filesystem::path expected;
  };
  const std::vector<Case> cases = {
      {{{"APPDATA", (p / "a").string()}, {"XDG_CONFIG_HOME", (p / "x").string()}}, p / "a"},
      {{{"APPDATA", "\xff\xfe"}, {"XDG_CONFIG_HOME", (p / "x").string()}}, p / "x"},
      {{{"XDG_CONFIG_HOME", "relative"}, {"HOME", (p / "h").string()}}, p / "h" / ".config"},
      {{}, p / "exe"},
  };
  for (const auto& c : cases) {
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto path = settings_path(env, p / "exe");
    EXPECT_EQ(path, c.expected / "vornell" / "settings.json");
    EXPECT_TRUE(std::filesystem::is_directory(path.parent_path())) << "folder is created";
  }
  auto none = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_EQ(settings_path(none, std::nullopt).parent_path().parent_path(), ".");
}

class SettingsFileOnDisk : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path file = dir.path() / "vornell" / "settings.json";
  SettingsFile settings{file};
  LogCapture log;

  void write(const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  std::string read(const std::filesystem::path& p) { return *platform::read_file(p); }
};

TEST_F(SettingsFileOnDisk, FirstRunHasDefaultsAndWritesNothing) {
  EngineState s = settings.load();
  EXPECT_EQ(serialize_settings(s), serialize_settings(EngineState{}));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(log.texts().empty());
}

TEST_F(SettingsFileOnDisk, SaveRecreatesFolderAndWritesExactBytes) {
  EngineState s = *parse_settings(kFullFile);
  s.destinations[0].key = "live_sk_secret";
  s.target_delay_ms = 5000;  // live fields are never written
  ASSERT_TRUE(settings.save(s));
  EXPECT_EQ(read(file), kFullFile);
  EXPECT_EQ(serialize_settings(settings.load()), kFullFile);
}

TEST_F(SettingsFileOnDisk, UnusableFileIsKeptAsBadCopyAndReported) {
  std::string broken =
      replace(kFullFile, "\"overlay_color\": \"green\",", "\"overlay_color\": \"green\"");
  write(broken);
  EngineState s = settings.load();
  EXPECT_TRUE(s.destinations.empty());
  EXPECT_EQ(read(dir.path() / "vornell" / "settings.json.bad"), broken);
  EXPECT_EQ(read(file), broken) << "the file itself is left until the next save";
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].stream, LogStream::err);
  EXPECT_THAT(lines[0].text, HasSubstr("settings.json.bad"));
}

#ifndef _WIN32  // a file size limit (RLIMIT_FSIZE) has no Windows counterpart
TEST_F(SettingsFileOnDisk, FailedSaveLeavesPreviousFileIntactAndSaysWhy) {
  write(kFullFile);
  EngineState s = *parse_settings(kFullFile);
  s.destinations.push_back(s.destinations[0]);

  // A file size limit makes the write fail part-way, as a full disk would (even for root).
  struct rlimit old_limit;
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 200;
  ::setrlimit(RLIMIT_FSIZE, &small);
  bool saved = settings.save(s);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(saved);
  EXPECT_EQ(read(file), kFullFile);
  ASSERT_EQ(log.texts().size(), 1u);
  EXPECT_EQ(log.texts()[0], "[vornell] settings save failed: write: File too large");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()),
                          std::filesystem::directory_iterator()),
            1)
      << "the temporary file is removed";
}
#endif

}  // namespace
}  // namespace vornell
