// The secret store, the start-up migration and the API tokens against a real gnome-keyring on a
// private D-Bus session, and the destination endpoints and the test server on top of it.

#include "secrets/secret_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <regex>

#include "support/api_fixture.h"
#include "support/keyring.h"
#include "support/log_capture.h"

namespace vornell {
namespace {

using boost::beast::http::verb;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using testing::run_and_capture;
using testing::TempDir;

// One keyring serves every test in this program, so entries left by one test are visible to the
// next. The tests therefore use ids of their own or first bring an entry into a known state.
testing::PrivateKeyring* keyring = nullptr;

class KeyringEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    keyring = new testing::PrivateKeyring();
    // A fatal failure in an environment's SetUp makes GoogleTest skip the tests, so none of them
    // runs without the private keyring.
    ASSERT_EQ(keyring->error(), "");
  }
  void TearDown() override {
    delete keyring;
    keyring = nullptr;
  }
};

// Each call builds a new store object, so a test can read a value back through an object that did
// not write it.
SecretStore system_store() {
  return SecretStore(platform::system_credential_store());
}

// Reaches the keyring through the command-line client and not through SecretStore, which gives the
// tests an independent view of the entries. The input is the secret itself when the command is
// "store".
std::string secret_tool(std::vector<std::string> args, const std::string& input = {}) {
  return run_and_capture("secret-tool", std::move(args), input);
}

TEST(KeyringSecretStoreTest, KeysRoundTripAndMissingEntriesAreNoErrors) {
  SecretStore store = system_store();
  auto missing = store.get_key("rt-1");
  ASSERT_TRUE(missing.ok());
  // A missing entry is a successful result that holds no value, so callers can tell "not set" from
  // a keyring that failed.
  EXPECT_FALSE(missing.value());
  // Deleting an entry that was never stored succeeds, so a caller need not look it up first.
  EXPECT_TRUE(store.delete_key("rt-never").ok());

  EXPECT_TRUE(store.put_key("rt-1", "live_first").ok());
  // A second put under the same id replaces the first value, and the text outside ASCII must come
  // back unchanged.
  EXPECT_TRUE(store.put_key("rt-1", "live_second ünïcode").ok());
  EXPECT_EQ(store.get_key("rt-1").value(), "live_second ünïcode");
  EXPECT_EQ(store.get_key("rt-2").value(), std::nullopt);

  EXPECT_TRUE(store.delete_key("rt-1").ok());
  EXPECT_FALSE(store.get_key("rt-1").value());
}

TEST(KeyringSecretStoreTest, EntriesCarryServiceAccountAndLabel) {
  SecretStore store = system_store();
  // Secrets are stored under the account "app:" plus their name and destination keys under "dest:"
  // plus their id, so the two kinds cannot collide even when the names are equal.
  ASSERT_TRUE(store.put_secret("label_check", "value-1").ok());
  // Found by exactly these two attributes, under the label a keyring manager shows.
  std::string listing =
      secret_tool({"search", "--all", "service", "vornell", "account", "app:label_check"});
  EXPECT_THAT(listing, HasSubstr("label = app:label_check.vornell"));
  EXPECT_THAT(listing, HasSubstr("secret = value-1"));

  // Entries made by other tools under the same attributes are found, and an empty secret never
  // replaces one.
  secret_tool({"store", "--label=dest:ext.vornell", "service", "vornell", "account", "dest:ext"},
              "live_from_outside");
  EXPECT_EQ(store.get_key("ext").value(), "live_from_outside");
  EXPECT_EQ(store.put_secret("label_check", "").error(), "refusing to store empty secret");
  EXPECT_EQ(store.get_secret("label_check").value(), "value-1");
}

// The three destinations cover both cases: mig-1 and mig-2 have a plain key in the file, while
// mig-3 has none there but one in the keyring already.
TEST(KeyringSecretStoreTest, MigrationMovesPlainKeysOutOfTheSettingsFile) {
  TempDir dir;
  SettingsFile settings(dir.path() / "settings.json");
  {
    // The stream lives in its own scope so that the text is flushed and the file closed before the
    // settings are loaded.
    std::ofstream out(settings.path());
    out << R"({"keybind_toggle_delay": "Ctrl+Shift+D", "keybind_skip_live": "Ctrl+Shift+L",
      "hk_toggle_delay_ms": 30000, "overlay_style": "icon", "overlay_bg_opacity": 85,
      "overlay_color": "purple", "overlay_show_badge": true, "overlay_show_popup": false,
      "overlay_show_icon": true, "destinations": [
        {"id": "mig-1", "name": "a", "platform": "twitch", "url": "rtmp://a", "enabled": true, "key": "live_plain_1"},
        {"id": "mig-2", "name": "b", "platform": "kick", "url": "rtmp://b", "enabled": false, "key": "live_plain_2"},
        {"id": "mig-3", "name": "c", "platform": "custom", "url": "rtmp://c", "enabled": true}]})";
  }
  SecretStore store = system_store();
  ASSERT_TRUE(store.put_key("mig-3", "live_stored_3").ok());

  EngineState state = settings.load();
  // Capturing starts after the load, so only what the migration itself logs is compared. The count
  // is 2 because mig-3 had nothing to move.
  LogCapture log;
  migrate_plaintext_keys(state, store, settings);

  EXPECT_THAT(log.texts(), ElementsAre("[vornell] keystore: migrated 2 stream key(s) from "
                                       "settings.json into the Secret Service keyring"));
  EXPECT_EQ(store.get_key("mig-1").value(), "live_plain_1");
  EXPECT_EQ(store.get_key("mig-2").value(), "live_plain_2");
  std::vector<std::string> keys;
  for (const auto& d : state.destinations) keys.push_back(d.key);
  // The state keeps its keys in memory after the move, and the key of mig-3 is filled in from the
  // keyring.
  EXPECT_THAT(keys, ElementsAre("live_plain_1", "live_plain_2", "live_stored_3"));
  std::ifstream in(settings.path());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_THAT(text, Not(HasSubstr("live_plain")));
  // The rewritten file has no key field at all, not even an empty one.
  EXPECT_THAT(text, Not(HasSubstr("\"key\"")));
}

TEST(KeyringApiTokenTest, MadeOnceKeptAcrossRunsAndReplacedWhenShort) {
  SecretStore cleanup = system_store();
  (void)cleanup.put_secret("api_token", "short");  // 5 bytes: not trusted

  // Stands for one start of the program: the store and the tokens are made anew, so only the
  // keyring carries anything from one call to the next.
  auto run = [] {
    SecretStore secrets = system_store();
    Tokens tokens(secrets);
    std::vector<std::future<std::string>> callers;
    for (int i = 0; i < 6; ++i) {
      // The six callers race for the first token. They hold a reference to the local tokens
      // object, so each future is waited for below before that object goes away.
      callers.push_back(std::async(std::launch::async, [&] { return tokens.api_token(); }));
    }
    std::set<std::string> seen;
    for (auto& c : callers) seen.insert(c.get());
    // One distinct value means that no caller was given a token that another one then replaced.
    EXPECT_EQ(seen.size(), 1u);
    return std::pair{*seen.begin(), tokens.overlay_url()};
  };
  auto [first_token, first_overlay] = run();
  EXPECT_TRUE(std::regex_match(first_token, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(system_store().get_secret("api_token").value(), first_token);

  auto [second_token, second_overlay] = run();  // a restart with the keyring intact
  EXPECT_EQ(second_token, first_token);
  EXPECT_EQ(second_overlay, first_overlay);
  // The overlay address carries a token of its own, so whoever sees the address does not learn the
  // API token.
  EXPECT_THAT(first_overlay, Not(HasSubstr(first_token)));
}

TEST(KeyringDestinationsTest, KeySetFollowsTheKeyring) {
  testing::ApiFixture f(EngineState{}, platform::system_credential_store());
  // The id of a new destination comes from this clock. Fixing it at 4242 makes the keyring account
  // "dest:4242", which the lookups below name directly.
  f.context().now_ms = [] { return uint64_t{4242}; };
  auto list = f.call(verb::post, "/api/destinations",
                     R"({"name": "t", "platform": "twitch", "url": "rtmp://t", "key": "live_kr"})")
                  .json();
  EXPECT_EQ(list[0]["key_set"], true);
  EXPECT_EQ(secret_tool({"lookup", "service", "vornell", "account", "dest:4242"}), "live_kr");
  EXPECT_EQ(f.call(verb::post, "/api/destinations/reveal", R"({"id": "4242"})").body,
            R"({"key":"live_kr","found":true})");

  // Removed outside the program: shown as not set.
  secret_tool({"clear", "service", "vornell", "account", "dest:4242"});
  // The destination is still in the settings, but key_set is worked out from the keyring at the
  // time of the request and not remembered from when the key was saved.
  EXPECT_EQ(f.call(verb::get, "/api/destinations").json()[0]["key_set"], false);

  // The entry was cleared just before, so this update has to create it again and not merely change
  // it.
  f.call(
      verb::put, "/api/destinations/update",
      R"({"id": "4242", "name": "t", "platform": "twitch", "url": "rtmp://t", "key": "live_new"})");
  EXPECT_EQ(system_store().get_key("4242").value(), "live_new");
  // The answer is the list that remains, here an empty one. The key must leave the keyring along
  // with the destination.
  EXPECT_TRUE(
      f.call(verb::delete_, "/api/destinations/delete", R"({"id": "4242"})").json().empty());
  EXPECT_FALSE(system_store().get_key("4242").value());
}

// Handlers run on several threads at once, each asking the keyring for every destination's key.
TEST(KeyringDestinationsTest, ConcurrentListsAllSeeTheKeys) {
  testing::ApiFixture f(EngineState{}, platform::system_credential_store());
  for (int i = 0; i < 3; ++i) {
    f.call(verb::post, "/api/destinations",
           R"({"name": "n", "platform": "p", "url": "rtmp://u", "key": "live_c)" +
               std::to_string(i) + "\"}");
  }
  std::vector<std::future<int>> readers;
  for (int t = 0; t < 4; ++t) {
    readers.push_back(std::async(std::launch::async, [&] {
      // Each thread only counts its good rounds and returns the number, so the checks themselves
      // run on the main thread.
      int all_set = 0;
      for (int round = 0; round < 10; ++round) {
        auto list = f.call(verb::get, "/api/destinations").json();
        // The size is checked first because the loop below would accept an empty list without
        // looking at a single key.
        bool ok = list.size() == 3;
        for (const auto& d : list) ok = ok && d["key_set"] == true;
        all_set += ok ? 1 : 0;
      }
      return all_set;
    }));
  }
  for (auto& r : readers) EXPECT_EQ(r.get(), 10);
  // The clock is not fixed here, so the ids are read back from the list. Deleting the destinations
  // also takes their keys out of the shared keyring.
  for (const auto& d : f.call(verb::get, "/api/destinations").json()) {
    f.call(verb::delete_, "/api/destinations/delete",
           R"({"id": ")" + d["id"].get<std::string>() + "\"}");
  }
}

// The contract the page tests rely on: its lines on stdout, then the real API on that port.
TEST(ApiTestServerTest, PrintsItsAddressAndTokensAndServes) {
  TempDir dir;
  platform::ProcessOptions options;
  options.program = VORNELL_API_TEST_SERVER;
  // Port 0 lets the system pick a free port, so the test has to learn the real one from the first
  // line of output.
  options.args = {"--settings-dir", (dir.path() / "cfg").string(), "--port", "0", "--connected"};
  options.pipe_stdin = true;  // it serves until its standard input closes
  options.pipe_stdout = true;
  std::string error;
  auto server = platform::Process::spawn(options, &error);
  ASSERT_TRUE(server) << error;
  // Reads one byte at a time so that nothing beyond the newline is taken from the pipe and the
  // next call finds its line whole. At end of file it returns what it has, so a server that exits
  // early fails the match and does not hang the test.
  auto line = [&] {
    std::string text;
    char c;
    while (::read(server->stdout_fd(), &c, 1) == 1 && c != '\n') text.push_back(c);
    return text;
  };
  std::smatch m;
  std::string listening = line();
  // The match results point into the searched string, so the line is kept in a named variable, and
  // the port is copied out before m is used again for the token.
  ASSERT_TRUE(std::regex_match(listening, m, std::regex("listening on 127\\.0\\.0\\.1:(\\d+)")))
      << listening;
  auto port = static_cast<uint16_t>(std::stoi(m[1]));
  std::string token_line = line();
  ASSERT_TRUE(std::regex_match(token_line, m, std::regex("api token: ([0-9a-f]{64})")))
      << token_line;
  std::string token = m[1];
  EXPECT_TRUE(std::regex_match(line(), std::regex("overlay token: [0-9a-f]{64}")));

  auto status = testing::send_request(port, verb::get, "/api/status", {{"x-vornell-token", token}});
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.json()["is_connected"], true);
  EXPECT_EQ(status.json()["mode"], "live");
  // The page is requested without the token header that the status call sends.
  EXPECT_EQ(testing::send_request(port, verb::get, "/").header("content-type"), "text/html");
  server->kill();
  server->wait();
}

}  // namespace
}  // namespace vornell

// The program has its own main because the environment must be registered before the tests run.
// GoogleTest takes ownership of the environment and deletes it, so nothing is freed here.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new vornell::KeyringEnvironment);
  return RUN_ALL_TESTS();
}
