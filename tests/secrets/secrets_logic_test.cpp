// The logic around the secret store that does not need a keyring: the start-up migration when the
// store refuses, the token rules, and the chat-bot identity.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "secrets/api_token.h"
#include "secrets/secret_store.h"
#include "state/engine_state.h"
#include "state/settings_file.h"
#include "support/api_fixture.h"
#include "support/memory_credentials.h"
#include "support/temp_dir.h"
#include "chatbot/chatbot_identity.h"
#include "support/log_capture.h"

namespace vornell {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::MemoryCredentials;
using ::testing::Not;
using testing::TempDir;

struct Store {
  Store() {
    auto m = std::make_unique<MemoryCredentials>();
    memory = m.get();
    secrets = std::make_unique<SecretStore>(std::move(m));
  }
  MemoryCredentials* memory;
  std::unique_ptr<SecretStore> secrets;
};

TEST(MigrationTest, RefusedKeyStaysInMemoryAndIsLogged) {
  TempDir dir;
  SettingsFile settings(dir.path() / "settings.json");
  EngineState state;
  state.destinations = {testing::destination("1", "", "plain_1"), testing::destination("2")};
  Store store;
  store.memory->entries["dest:2"] = "from_store";
  store.memory->fail_writes = "write credential: locked";
  LogCapture log;
  migrate_plaintext_keys(state, *store.secrets, settings);
  EXPECT_EQ(state.destinations[0].key, "plain_1");
  EXPECT_EQ(state.destinations[1].key, "from_store");
  EXPECT_THAT(
      log.texts(),
      ElementsAre("[vornell] migration: keystore put_key for 1 failed: write credential: locked"));
  // Nothing moved, so the file is not rewritten.
  EXPECT_FALSE(std::filesystem::exists(settings.path()));
}

TEST(ApiTokenTest, StoredTokensOfAtLeast32BytesAreKept) {
  Store store;
  std::string long_enough(32, 'x');
  store.memory->entries["app:api_token"] = long_enough;
  EXPECT_EQ(load_or_make_token(*store.secrets, "api_token").token, long_enough);
  EXPECT_EQ(store.memory->writes, 0);

  store.memory->entries["app:api_token"] = std::string(20, 'y');
  LoadedToken made = load_or_make_token(*store.secrets, "api_token");
  EXPECT_TRUE(std::regex_match(made.token, std::regex("[0-9a-f]{64}"))) << made.token;
  EXPECT_TRUE(made.lasting);
  EXPECT_EQ(store.memory->entries["app:api_token"], made.token);
}

// The overlay address in OBS carries the stored overlay token: a keyring that fails one read (a
// locked collection, a bus hiccup at log-in) must not replace it.
TEST(ApiTokenTest, AStoreThatCannotBeReadKeepsItsTokenAndIsAskedAgainLater) {
  Store store;
  const std::string stored(64, 's');
  store.memory->entries["app:overlay_token"] = stored;
  store.memory->fail_reads = "read credential: no bus";
  LogCapture log;
  TokenCell cell(kOverlayTokenSecret);
  const Instant t0 = Instant{} + std::chrono::hours(1);

  const std::string run_only = cell.value(*store.secrets, t0);
  EXPECT_EQ(run_only.size(), 64u);
  EXPECT_NE(run_only, stored);
  EXPECT_EQ(store.memory->writes, 0);
  EXPECT_EQ(store.memory->entries["app:overlay_token"], stored);
  EXPECT_FALSE(cell.accepted_if_settled());
  EXPECT_THAT(log.texts(), ElementsAre("[vornell] keystore: cannot read overlay_token: read "
                                       "credential: no bus; the stored token is kept, and this "
                                       "run uses one of its own until it can"));

  // Within the retry pause the store is not asked again, and the same token is handed out.
  const int reads = store.memory->reads;
  EXPECT_EQ(cell.value(*store.secrets, t0 + TokenCell::kRetry - std::chrono::seconds(1)), run_only);
  EXPECT_EQ(store.memory->reads, reads);

  // The store answers again: its token from now on, and the run's own one still opens the door.
  store.memory->fail_reads.reset();
  EXPECT_EQ(cell.value(*store.secrets, t0 + TokenCell::kRetry), stored);
  EXPECT_EQ(cell.accepted(*store.secrets, t0 + TokenCell::kRetry),
            (std::vector<std::string>{stored, run_only}));
  EXPECT_EQ(cell.accepted_if_settled(), (std::vector<std::string>{stored, run_only}));
  EXPECT_EQ(store.memory->writes, 0);
  EXPECT_EQ(log.texts().size(), 1u);
}

TEST(ApiTokenTest, ANewTokenIsMadeOnlyWhenTheStoreSaysItHasNone) {
  Store store;
  TokenCell cell(kApiTokenSecret);
  const std::string made = cell.value(*store.secrets, Instant{});
  EXPECT_EQ(store.memory->entries["app:api_token"], made);
  EXPECT_EQ(cell.accepted_if_settled(), std::vector<std::string>{made});
  // Settled: a store that fails later changes nothing.
  store.memory->fail_reads = "read credential: no bus";
  EXPECT_EQ(cell.value(*store.secrets, Instant{} + std::chrono::hours(1)), made);
}

TEST(ApiTokenTest, ConcurrentFirstCallersShareOneCreation) {
  auto memory = std::make_unique<MemoryCredentials>();
  MemoryCredentials* m = memory.get();
  // Slow store: every first caller arrives while the creation is still under way.
  m->on_call = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
  SecretStore secrets(std::move(memory));
  Tokens tokens(secrets);
  std::vector<std::future<std::string>> callers;
  for (int i = 0; i < 8; ++i) {
    callers.push_back(std::async(std::launch::async, [&] { return tokens.api_token(); }));
  }
  std::set<std::string> seen;
  for (auto& c : callers) seen.insert(c.get());
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(m->writes, 1);

  // The overlay's token is a different secret with a different value.
  std::string overlay = tokens.overlay_token();
  EXPECT_NE(overlay, *seen.begin());
  EXPECT_EQ(m->snapshot()["app:overlay_token"], overlay);
  EXPECT_EQ(tokens.overlay_url(), "http://127.0.0.1:3000/overlay.html?token=" + overlay);
  EXPECT_EQ(tokens.overlay_url(), tokens.overlay_url());
}

TEST(SecretStoreTest, EmptySecretsAreRefusedWithoutTouchingTheStore) {
  Store store;
  store.memory->entries["app:api_token"] = "kept";
  auto put = store.secrets->put_secret("api_token", "");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error(), "refusing to store empty secret");
  EXPECT_EQ(store.memory->writes, 0);
  EXPECT_EQ(store.memory->entries["app:api_token"], "kept");
}

TEST(ChatbotIdentityTest, DerivedFromTheSeedWithTwoLabels) {
  EXPECT_EQ(chatbot_id("my-seed"), "797c65f1c7a8");
  EXPECT_EQ(chatbot_token("my-seed"), "67fd345af2ad62ad7c3edbce1fa7ca36");
  EXPECT_EQ(chatbot_id(""), "");
  EXPECT_EQ(chatbot_token(""), "");
  const std::string base(kServiceBase);
  EXPECT_EQ(chatbot_info_json(chatbot_info(true, "my-seed")),
            R"({"enabled":true,"public_url":")" + base +
                R"(/chatbot/797c65f1c7a8",)"
                R"("json_url":")" +
                base + R"(/chatbot/797c65f1c7a8?format=json"})");
  EXPECT_EQ(chatbot_info_json(chatbot_info(true, "")),
            R"({"enabled":true,"public_url":"","json_url":""})");
}

}  // namespace
}  // namespace vornell
