#include "chatbot/chatbot_publisher.h"

#include <algorithm>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "state/engine_state.h"
#include "secrets/secret_store.h"
#include "platform/files.h"
#include "support/stand_in_service.h"
#include "support/memory_credentials.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vornell {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::MatchesRegex;
using testing::ReceivedRequest;
using testing::ServedReply;
using testing::StandInService;
using testing::MemoryCredentials;
using testing::TempDir;

bool is_lower_hex(const std::string& s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(ChatbotIdentity, IsTheDigestPrefixOfSeedAndLabel) {
  // printf 'abc:vornell-chatbot-id' | sha256sum, and the same with the token label.
  EXPECT_EQ(chatbot_id("abc"), "692dfea6bab1");
  EXPECT_EQ(chatbot_token("abc"), "b6f47a8bd3160a1451238f8842f83b07");
  EXPECT_EQ(chatbot_id(""), "");
  EXPECT_EQ(chatbot_token(""), "");

  std::vector<std::string> ids;
  for (const std::string seed :
       {"a", "b", "seed with spaces",
        "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", "ünïcode"}) {
    std::string id = chatbot_id(seed), token = chatbot_token(seed);
    SCOPED_TRACE(seed);
    EXPECT_EQ(id.size(), 12u);
    EXPECT_EQ(token.size(), 32u);
    EXPECT_TRUE(is_lower_hex(id) && is_lower_hex(token));
    EXPECT_EQ(id, chatbot_id(seed));
    EXPECT_EQ(token, chatbot_token(seed));
    EXPECT_NE(token.substr(0, 12), id);  // the public id gives nothing of the token away
    ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

TEST(ChatbotRound, PostsOnlyWithSwitchAndSeedAndPausesByConnection) {
  struct Case {
    const char* name;
    PublishInputs in;
    bool posts;
    std::chrono::milliseconds pause;
    const char* body;
  };
  const Case cases[] = {
      {"time-shifted",
       {true, "abc", true, 30000, "vornell"},
       true,
       5000ms,
       R"({"connected":true,"delay_ms":30000,"status":"vornell"})"},
      {"disconnected",
       {true, "abc", false, 0, "disconnected"},
       true,
       60000ms,
       R"({"connected":false,"delay_ms":0,"status":"disconnected"})"},
      {"switch off, connected", {false, "abc", true, 0, "live"}, false, 5000ms, ""},
      {"switch off, disconnected", {false, "abc", false, 0, "disconnected"}, false, 60000ms, ""},
      {"no seed", {true, "", true, 12500, "building"}, false, 5000ms, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PublishRound round = plan_publish_round(c.in, "https://service.test");
    EXPECT_EQ(round.pause, c.pause);
    ASSERT_EQ(round.post.has_value(), c.posts);
    if (!c.posts) continue;
    EXPECT_EQ(round.post->url, "https://service.test/chatbot/692dfea6bab1");
    EXPECT_EQ(round.post->bearer_token, "b6f47a8bd3160a1451238f8842f83b07");
    EXPECT_EQ(round.post->body, c.body);
  }
}

// Rounds shortened so that several fit in a second; the program always runs with the defaults.
constexpr PublisherTiming kQuick{200ms, 1500ms, 1000ms};

class ChatbotPublisherTest : public ::testing::Test {
 protected:
  ChatbotPublisherTest()
      : credentials(new MemoryCredentials),
        secrets(std::unique_ptr<platform::CredentialStore>(credentials)),
        state(EngineState{}, SettingsFile(dir.path() / "settings.json")) {
    config.service_base = service.base();
  }

  void go_live(bool connected, uint64_t delay_ms, const char* mode, std::string seed = "abc") {
    state.write([&](EngineState& s) {
      s.chatbot_publish_enabled = true;
      s.chatbot_seed = std::move(seed);
      s.is_connected = connected;
      s.target_delay_ms = delay_ms;
      s.mode = mode;
    });
  }

  std::string settings_text() {
    return platform::read_file(dir.path() / "settings.json").value_or("");
  }

  TempDir dir;
  MemoryCredentials* credentials;  // owned by `secrets`
  SecretStore secrets;
  SharedState state;
  StandInService service;
  WebServicesConfig config;
};

TEST_F(ChatbotPublisherTest, PostsTheStateWithTheBearerTokenEveryRoundWhileConnected) {
  go_live(true, 30000, "vornell");
  // Whatever reaches the process's own output (our lines, or anything libcurl might print).
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  ChatbotPublisher publisher(state, secrets, config, kQuick);
  publisher.start();
  bool arrived = service.wait_for_requests(4, 5s);
  publisher.stop();
  std::string printed =
      ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(printed.find(chatbot_token("abc")), std::string::npos) << printed;

  auto got = service.requests();
  for (const ReceivedRequest& r : got) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/chatbot/692dfea6bab1");
    EXPECT_EQ(r.authorization, "Bearer b6f47a8bd3160a1451238f8842f83b07");
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body, R"({"connected":true,"delay_ms":30000,"status":"vornell"})");
  }
  for (size_t i = 1; i < got.size(); ++i) {
    auto gap = got[i].at - got[i - 1].at;
    EXPECT_GE(gap, kQuick.connected_interval);
    EXPECT_LT(gap, kQuick.idle_interval);  // the connected pace, not the idle one
  }
}

TEST_F(ChatbotPublisherTest, PostsOncePerIdleIntervalWhileDisconnected) {
  go_live(false, 0, "disconnected");
  ChatbotPublisher publisher(state, secrets, config, kQuick);
  publisher.start();
  ASSERT_TRUE(service.wait_for_requests(2, 5s));
  auto got = service.requests();
  EXPECT_EQ(got[0].body, R"({"connected":false,"delay_ms":0,"status":"disconnected"})");
  EXPECT_GE(got[1].at - got[0].at, kQuick.idle_interval);

  // A connection is noticed at the next round, which then comes at the connected pace.
  go_live(true, 0, "live");
  ASSERT_TRUE(service.wait_for_requests(4, 5s));
  got = service.requests();
  EXPECT_EQ(got[2].body, R"({"connected":true,"delay_ms":0,"status":"live"})");
  EXPECT_LT(got[3].at - got[2].at, kQuick.idle_interval);
}

TEST_F(ChatbotPublisherTest, SwitchingOffStopsThePostsAtTheNextRound) {
  go_live(true, 12500, "building");
  ChatbotPublisher publisher(state, secrets, config, kQuick);
  publisher.start();
  ASSERT_TRUE(service.wait_for_requests(2, 5s));

  ChatbotInfo info = publisher.set_enabled(false);
  EXPECT_FALSE(info.enabled);
  EXPECT_THAT(settings_text(), HasSubstr(R"("chatbot_publish_enabled": false)"));
  size_t at_switch = service.requests().size();
  // A round that had already read the switch may still post once; after that, nothing.
  std::this_thread::sleep_for(3 * kQuick.connected_interval);
  size_t settled = service.requests().size();
  EXPECT_LE(settled, at_switch + 1);
  std::this_thread::sleep_for(3 * kQuick.connected_interval);
  EXPECT_EQ(service.requests().size(), settled);
}

TEST_F(ChatbotPublisherTest, FailingAndHangingServiceOnlyCostsItsOwnRound) {
  service.serve("/chatbot/692dfea6bab1", ServedReply{500, "broken", "text/plain", 3s});
  go_live(true, 30000, "vornell");
  ChatbotPublisher publisher(state, secrets, config, kQuick);
  publisher.start();
  // Each request gives up after the time-out; the next round follows after the normal pause.
  ASSERT_TRUE(service.wait_for_requests(3, 6s));
  auto got = service.requests();
  // (Arrival times at the stand-in: allow for a connection set-up that differs between the two.)
  EXPECT_GE(got[2].at - got[1].at, kQuick.request_timeout + kQuick.connected_interval - 50ms);
  EXPECT_LT(got[2].at - got[1].at, 3s);  // did not wait for the answer

  // Stopping cuts a request in flight short.
  ASSERT_TRUE(service.wait_for_requests(4, 3s));
  auto before = std::chrono::steady_clock::now();
  publisher.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
}

TEST_F(ChatbotPublisherTest, FirstSwitchOnMakesAStoredSeedThatLaterRunsLoad) {
  ChatbotPublisher first(state, secrets, config, kQuick);
  ChatbotInfo before = first.info();
  EXPECT_FALSE(before.enabled);
  EXPECT_EQ(before.public_url, "");
  EXPECT_EQ(before.json_url, "");

  ChatbotInfo on = first.set_enabled(true);
  EXPECT_TRUE(on.enabled);
  std::string seed = credentials->entries["app:chatbot_seed"];
  EXPECT_THAT(seed, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(state.snapshot().chatbot_seed, seed);
  EXPECT_EQ(on.public_url, service.base() + "/chatbot/" + chatbot_id(seed));
  EXPECT_EQ(on.json_url, on.public_url + "?format=json");
  std::string file = settings_text();
  EXPECT_THAT(file, HasSubstr(R"("chatbot_publish_enabled": true)"));
  EXPECT_THAT(file, ::testing::Not(HasSubstr(seed)));

  // Off and on again keeps the identity.
  EXPECT_EQ(first.set_enabled(false).public_url, on.public_url);
  EXPECT_EQ(first.set_enabled(true).public_url, on.public_url);
  EXPECT_EQ(credentials->writes, 1);

  // The next run: the switch comes from the file, the seed from the store once the publisher runs,
  // and the first post goes out right away.
  SharedState next_run(state.settings().load(), SettingsFile(dir.path() / "settings.json"));
  ChatbotPublisher second(next_run, secrets, config, kQuick);
  EXPECT_TRUE(second.info().enabled);
  second.start();
  ASSERT_TRUE(service.wait_for_requests(1, 5s));
  EXPECT_EQ(second.info(), on);
  EXPECT_EQ(service.requests()[0].target, "/chatbot/" + chatbot_id(seed));
  EXPECT_EQ(credentials->writes, 1);
}

TEST_F(ChatbotPublisherTest, StoreFailuresLeaveTheSwitchOnButNoIdentity) {
  struct Case {
    const char* name;
    std::optional<std::string> read_error, write_error;
  };
  for (const Case& c : {Case{"unreadable", "read: locked", std::nullopt},
                        Case{"unwritable", std::nullopt, "write: locked"}}) {
    SCOPED_TRACE(c.name);
    credentials->fail_reads = c.read_error;
    credentials->fail_writes = c.write_error;
    credentials->entries.clear();
    // A seed that is stored but cannot be read right now must survive.
    if (c.read_error) credentials->entries["app:chatbot_seed"] = "stored";
    LogCapture log;
    ChatbotPublisher publisher(state, secrets, config, kQuick);
    ChatbotInfo info = publisher.set_enabled(true);
    EXPECT_TRUE(info.enabled);
    EXPECT_EQ(info.public_url, "");
    EXPECT_EQ(info.json_url, "");
    EXPECT_EQ(state.snapshot().chatbot_seed, "");
    EXPECT_EQ(credentials->writes, 0);
    EXPECT_EQ(credentials->entries.count("app:chatbot_seed"), c.read_error ? 1u : 0u);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].stream, LogStream::err);
    EXPECT_EQ(log.lines()[0].text,
              "[vornell] chatbot seed: " + *(c.read_error ? c.read_error : c.write_error));
  }
}

// A keyring still locked when the program starts at log-in: once it opens, the streamer who had
// publishing on is published with the stored identity, without touching the switch.
TEST_F(ChatbotPublisherTest, ASeedThatCouldNotBeReadAtStartIsReadAgain) {
  go_live(true, 0, "live", /*seed=*/"");
  credentials->entries["app:chatbot_seed"] = "abc";
  credentials->fail_reads = "read: locked";
  LogCapture log;
  ChatbotPublisher publisher(state, secrets, config, kQuick);
  publisher.start();
  for (int i = 0; i < 100 && log.texts().empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_THAT(log.texts(), ::testing::ElementsAre("[vornell] chatbot seed: read: locked"));
  EXPECT_TRUE(service.requests().empty());

  credentials->set_fail_reads(std::nullopt);
  ASSERT_TRUE(service.wait_for_requests(1, 5s));
  EXPECT_EQ(service.requests()[0].target, "/chatbot/692dfea6bab1");
  EXPECT_EQ(state.snapshot().chatbot_seed, "abc");
  EXPECT_EQ(credentials->snapshot().at("app:chatbot_seed"), "abc");
  EXPECT_EQ(log.texts().size(), 1u) << "one line for a store that stays locked a while";
  publisher.stop();
}

// An exception on the publisher's thread would end the program (and every stream with it).
TEST_F(ChatbotPublisherTest, AStoreThatThrowsCostsOnlyTheSeedLoad) {
  go_live(true, 0, "live", /*seed=*/"");
  credentials->on_call = [] { throw std::runtime_error("the secret service went away"); };
  LogCapture log;
  ChatbotPublisher publisher(state, secrets, config, kQuick);
  publisher.start();
  for (int i = 0; i < 100 && log.texts().empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_THAT(log.texts(),
              ::testing::ElementsAre("[vornell] chatbot seed: the secret service went away"));

  // The thread goes on: a seed adopted later is published from the next round.
  state.write([](EngineState& s) { s.chatbot_seed = "abc"; });
  ASSERT_TRUE(service.wait_for_requests(1, 5s));
  EXPECT_EQ(service.requests()[0].target, "/chatbot/692dfea6bab1");
  publisher.stop();
}

}  // namespace
}  // namespace vornell
