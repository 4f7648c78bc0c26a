#include "shell/open_url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace vornell {
namespace {

using ::testing::ElementsAre;

struct LinkCase {
  const char* url;
  const char* answer;  // nullptr: opened
};

TEST(OpenUrl, JudgesAddressesByTheHostABrowserWouldOpen) {
  const auto allow = outside_link_allow_list("vornell.example");
  const LinkCase cases[] = {
      {"https://dashboard.twitch.tv/settings/stream", nullptr},
      {"https://studio.youtube.com/", nullptr},
      {"https://livecenter.tiktok.com/producer", nullptr},
      {"http://discord.gg/abc", nullptr},
      {"https://vornell.example/help", nullptr},
      {"https://www.kick.com/dashboard", nullptr},              // a sub-domain of an entry
      {"https://user:secret@KICK.com:443/dashboard", nullptr},  // user info and port dropped
      {"https://www.youtube.com?x=1", nullptr},
      {"HTTPS://www.youtube.com/", "only http(s) urls allowed"},
      {"ftp://kick.com/", "only http(s) urls allowed"},
      {"javascript:alert(1)//https://kick.com", "only http(s) urls allowed"},
      {" https://kick.com/", "only http(s) urls allowed"},
      {"https://notkick.com/", "host not allowed: notkick.com"},  // glued to another word
      {"https://kick.com.evil.example/", "host not allowed: kick.com.evil.example"},
      {"https://www.youtube.com@evil.example/", "host not allowed: evil.example"},
      // The authority ends where the browser ends it, before any "@" further on.
      {"https://evil.example?@www.youtube.com", "host not allowed: evil.example"},
      {"https://evil.example#@www.youtube.com", "host not allowed: evil.example"},
      {"https://evil.example\\@www.youtube.com", "host not allowed: evil.example"},
      {"https://evil.example/@www.youtube.com", "host not allowed: evil.example"},
      {"https://", "host not allowed: "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> opened;
    auto answer = open_outside_link(c.url, allow, [&](const std::string& url) {
      opened.push_back(url);
      return std::nullopt;
    });
    if (c.answer) {
      EXPECT_EQ(answer, std::optional<std::string>(c.answer)) << c.url;
      EXPECT_TRUE(opened.empty()) << c.url;
    } else {
      EXPECT_EQ(answer, std::nullopt) << c.url;
      EXPECT_THAT(opened, ElementsAre(c.url));
    }
  }
}

TEST(OpenUrl, LogsOnlyHostRejectionsAndPassesOpenerFailuresOn) {
  const auto allow = outside_link_allow_list("vornell.example");
  testing::LogCapture log;
  auto never = [](const std::string&) -> std::optional<std::string> { return "no handler"; };
  EXPECT_EQ(open_outside_link("https://evil.example?@www.youtube.com", allow, never),
            "host not allowed: evil.example");
  EXPECT_EQ(open_outside_link("HTTP://kick.com", allow, never), "only http(s) urls allowed");
  EXPECT_EQ(open_outside_link("https://kick.com/x", allow, never), "no handler");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].stream, LogStream::err);
  EXPECT_EQ(
      log.lines()[0].text,
      "[vornell] open_url rejected: https://evil.example?@www.youtube.com (host=evil.example)");
}

TEST(OpenUrl, AllowListHasTheEightEntriesInOrder) {
  EXPECT_THAT(
      outside_link_allow_list("vornell.example"),
      ElementsAre("dashboard.twitch.tv", "studio.youtube.com", "www.youtube.com", "kick.com",
                  "livecenter.tiktok.com", "vornell.example", "discord.gg", "discord.com"));
}

TEST(OpenUrl, NewWindowLinksGoToTheSystemForWebMailAndPhoneOnly) {
  EXPECT_TRUE(is_system_handled_link("https://kick.com"));
  EXPECT_TRUE(is_system_handled_link("http://example.org"));
  EXPECT_TRUE(is_system_handled_link("mailto:help@example.org"));
  EXPECT_TRUE(is_system_handled_link("tel:+4912345"));
  EXPECT_FALSE(is_system_handled_link("file:///etc/passwd"));
  EXPECT_FALSE(is_system_handled_link("vornell://localhost/settings.html"));
  EXPECT_FALSE(is_system_handled_link("javascript:alert(1)"));
}

}  // namespace
}  // namespace vornell
