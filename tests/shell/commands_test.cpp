#include "shell/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/files.h"
#include "shell/open_url.h"
#include "shell_test_support.h"

namespace vornell {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Offers both ways a service can fail: install_update returns an error, while check_for_updates
// throws once fail is set.
class FakeWebServices : public WebServices {
 public:
  Json check_for_updates() override {
    if (fail) throw std::runtime_error("manifest is not JSON");
    return Json::parse(R"({"available":true,"version":"1.2.0","notes":"","error":""})");
  }
  Result<std::string> install_update() override { return Error{"no update available"}; }
  Json chatbot_info() override { return Json::parse(R"({"enabled":false})"); }
  Json chatbot_set_enabled(bool enabled) override {
    switched.push_back(enabled);
    return Json{{"enabled", enabled}};
  }
  bool fail = false;
  std::vector<bool> switched;
};

// A command's answer in a form that compares directly: the value (null on failure) and the error.
struct Answer {
  // Null is also the normal answer of commands that only act, so a test has to look at the error
  // to tell success from failure.
  Json value;
  std::optional<std::string> error;
};

class Commands : public ::testing::Test {
 protected:
  Answer run(std::string_view command, const char* args = "{}") {
    CommandResult result = run_command(context, command, Json::parse(args));
    if (!result) return {nullptr, result.error()};
    return {std::move(result).value(), std::nullopt};
  }

  testing::TestApp t;
  testing::RecordingWindows windows;
  FakeWebServices web;
  std::vector<std::string> opened;
  int keybind_passes = 0;
  // Declared after the members it is built from: they exist when it is set up and outlive it when
  // the fixture is torn down.
  CommandContext context{t.state,
                         t.tokens,
                         t.pending_page,
                         windows,
                         [this] { ++keybind_passes; },
                         [this](const std::string& url) -> std::optional<std::string> {
                           // Returning no text reports success. Only addresses that passed the
                           // command's checks get this far, so the list shows what would really
                           // have been opened.
                           opened.push_back(url);
                           return std::nullopt;
                         },
                         outside_link_allow_list("vornell.example"),
                         &web,
                         "1.0.1",
                         ""};
};

// EXPECT_EQ cannot deduce a type from a bare braced list, so this turns one into a vector.
std::vector<WindowOp> ops(std::initializer_list<WindowOp> list) {
  return list;
}

TEST_F(Commands, AnswersVersionTokenAndOverlayAddress) {
  EXPECT_EQ(run("app_version").value, "1.0.1");
  auto token = run("api_token");
  ASSERT_FALSE(token.error);
  EXPECT_THAT(token.value.get<std::string>(), MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(run("api_token").value, token.value);  // made once, then kept
  auto overlay = run("overlay_url").value.get<std::string>();
  EXPECT_THAT(overlay,
              MatchesRegex("http://127\\.0\\.0\\.1:3000/overlay\\.html\\?token=[0-9a-f]{64}"));

  EXPECT_EQ(run("keystore_status").value, Json::parse(R"({"available":true,"message":""})"));
  // The status is worked out from this text at each call: empty means available, and anything else
  // is passed on as the message.
  context.keystore_problem = "Stream keys cannot be saved: the keyring did not answer";
  EXPECT_EQ(run("keystore_status").value,
            Json::parse(R"({"available":false,"message":"Stream keys cannot be saved: the keyring did not answer"})"));
  // The overlay address carries the read-only overlay token, never the API token.
  EXPECT_THAT(overlay, ::testing::Not(HasSubstr(token.value.get<std::string>())));
}

TEST_F(Commands, OpenUrlChecksItsArgumentAndTheHost) {
  EXPECT_EQ(run("open_url", R"({"url":"https://kick.com/dashboard"})").error, std::nullopt);
  // Everything after the "#" is the fragment, so the host is evil.example, although the text ends
  // in an allowed name.
  EXPECT_EQ(run("open_url", R"({"url":"https://evil.example#@kick.com"})").error,
            "host not allowed: evil.example");
  // The scheme is refused although kick.com, an allowed host, appears in the address.
  EXPECT_EQ(run("open_url", R"({"url":"mailto:a@kick.com"})").error, "only http(s) urls allowed");
  EXPECT_EQ(run("open_url", "{}").error,
            "invalid args `url` for command `open_url`: command open_url missing required key url");
  EXPECT_EQ(run("open_url", R"({"url":5})").error,
            "invalid args `url` for command `open_url`: expected a string");
  // Of the five calls only the first reached the opener; a refused address is never handed on.
  EXPECT_THAT(opened, ElementsAre("https://kick.com/dashboard"));
}

TEST_F(Commands, WindowCommandsAskTheirWindowAndAnswerNull) {
  for (const char* command :
       {"mini_minimize", "mini_close", "close_settings_window", "minimize_settings_window"}) {
    auto result = run(command);
    EXPECT_EQ(result.value, nullptr) << command;
    EXPECT_EQ(result.error, std::nullopt) << command;
  }
  // The recordings follow the order of the commands in the list above. Both close commands hide
  // their window and do not destroy it.
  ASSERT_EQ(windows.adjustments.size(), 4u);
  EXPECT_EQ(windows.adjustments[0].label, "main");
  EXPECT_EQ(windows.adjustments[0].ops, ops({WindowOp::minimize}));
  EXPECT_EQ(windows.adjustments[1].label, "main");
  EXPECT_EQ(windows.adjustments[1].ops, ops({WindowOp::hide}));
  EXPECT_EQ(windows.adjustments[2].label, "settings");
  EXPECT_EQ(windows.adjustments[2].ops, ops({WindowOp::hide}));
  EXPECT_EQ(windows.adjustments[3].label, "settings");
  EXPECT_EQ(windows.adjustments[3].ops, ops({WindowOp::minimize}));
}

TEST_F(Commands, ShowSettingsStoresOnlyPlainPageNamesAndShowsTheWindowEitherWay) {
  EXPECT_EQ(run("pending_settings_page").value, nullptr);
  EXPECT_EQ(run("show_settings_window", R"({"page":"settings"})").error, std::nullopt);
  EXPECT_EQ(run("show_settings_window", R"({"page":"../index.html"})").error, std::nullopt);
  EXPECT_EQ(run("show_settings_window", R"({"page":"a/b"})").error, std::nullopt);
  EXPECT_EQ(run("show_settings_window").error, std::nullopt);
  // All four calls show the window, including the two with refused page names and the one without
  // a page. None of the last three disturbs the stored "settings".
  EXPECT_EQ(windows.settings_shown, 4);
  EXPECT_EQ(run("pending_settings_page").value, "settings");
  // Reading the pending page also takes it away, so the second read finds nothing.
  EXPECT_EQ(run("pending_settings_page").value, nullptr);

  EXPECT_EQ(run("show_settings_window", R"({"page":"Stream-keys_2"})").error, std::nullopt);
  EXPECT_EQ(run("show_settings_window", R"({"page":"overlay"})").error, std::nullopt);
  EXPECT_EQ(run("pending_settings_page").value, "overlay");  // the later one replaced the first

  windows.show_settings_error = "settings rebuild build: no display";
  // The window's own error text becomes the command's error unchanged.
  EXPECT_EQ(run("show_settings_window").error, "settings rebuild build: no display");
}

TEST_F(Commands, AlwaysOnTopAsksTheWindowAndSavesTheSetting) {
  EXPECT_EQ(run("set_main_always_on_top", R"({"on":true})").error, std::nullopt);
  EXPECT_THAT(windows.always_on_top, ElementsAre(std::pair<std::string, bool>("main", true)));
  EXPECT_TRUE(t.state.snapshot().main_always_on_top);
  // Read back from disk, because the command must have saved the setting by the time it answers,
  // not only changed it in memory.
  auto saved = platform::read_file(t.file);
  ASSERT_TRUE(saved);
  EXPECT_THAT(*saved, HasSubstr("\"main_always_on_top\": true"));
  // A string is not converted to a boolean, whatever it says.
  EXPECT_EQ(run("set_main_always_on_top", R"({"on":"yes"})").error,
            "invalid args `on` for command `set_main_always_on_top`: expected a boolean");
}

TEST_F(Commands, UpdateKeybindsRunsAPass) {
  EXPECT_EQ(run("update_keybinds").value, nullptr);
  EXPECT_EQ(keybind_passes, 1);
}

TEST_F(Commands, WebServiceCommandsDispatchAndKeepTheirAnswersInOrder) {
  // Compared as dumped text, so the order of the keys counts too.
  EXPECT_EQ(run("check_for_updates").value.dump(),
            R"({"available":true,"version":"1.2.0","notes":"","error":""})");
  EXPECT_EQ(run("install_update").error, "no update available");
  EXPECT_EQ(run("chatbot_info").value.dump(), R"({"enabled":false})");
  EXPECT_EQ(run("chatbot_set_enabled", R"({"req":{"enabled":true}})").value.dump(),
            R"({"enabled":true})");
  // The flag has to sit inside "req"; at the top level it is refused before the service is called,
  // which is why only one switch is recorded below.
  EXPECT_EQ(run("chatbot_set_enabled", R"({"enabled":true})").error,
            "invalid args `req` for command `chatbot_set_enabled`: command chatbot_set_enabled "
            "missing required key req");
  EXPECT_THAT(web.switched, ElementsAre(true));

  web.fail = true;  // a service that throws still answers with a text
  // The exception is caught inside run_command and turned into an error that begins with the
  // command's name.
  EXPECT_EQ(run("check_for_updates").error, "check_for_updates failed: manifest is not JSON");

  // The pointer to the web services may be null; their commands then answer with an error.
  context.web = nullptr;
  EXPECT_EQ(run("chatbot_info").error, "chatbot_info is not available in this build");
}

TEST_F(Commands, UnknownCommandsAreRejected) {
  EXPECT_EQ(run("format_disk").error, "command format_disk not found");
}

TEST(SettingsPageName, LettersDigitsDashAndUnderscoreOnly) {
  EXPECT_TRUE(is_valid_settings_page("settings"));
  EXPECT_TRUE(is_valid_settings_page("Stream-keys_2"));
  EXPECT_FALSE(is_valid_settings_page("a.b"));
  EXPECT_FALSE(is_valid_settings_page("a/b"));
  EXPECT_FALSE(is_valid_settings_page("tab name"));
  // These two bytes are the letter é in UTF-8: only ASCII letters are accepted.
  EXPECT_FALSE(is_valid_settings_page("\xc3\xa9"));
}

}  // namespace
}  // namespace vornell
