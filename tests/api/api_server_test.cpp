// The server itself, apart from what any one route answers: a failing handler, a keyring that does
// not answer, and what its sockets leave to children.

#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "support/api_fixture.h"
#include "support/log_capture.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace vornell {
namespace {

using boost::beast::http::verb;
using testing::ApiFixture;
using ::testing::ElementsAre;
using testing::LogCapture;

TEST(ApiServerTest, AHandlerThatThrowsAnswers500AndTheServerGoesOn) {
  ApiFixture f;
  f.app->state.write([](EngineState& s) { s.destinations = {testing::destination("1", "a")}; });
  f.token();  // made before the store starts failing
  f.credentials->on_call = [] { throw std::runtime_error("the secret service went away"); };
  LogCapture log;

  // Two in a row: the first must not have taken a server thread down with it.
  for (int i = 0; i < 2; ++i) {
    auto reply = f.call(verb::get, "/api/destinations");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.body, "internal server error");
  }
  EXPECT_THAT(log.texts(),
              ElementsAre("[vornell] API request GET /api/destinations failed: the secret service "
                          "went away",
                          "[vornell] API request GET /api/destinations failed: the secret service "
                          "went away"));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(f.call(verb::get, "/api/status").status, 200);
}

// State that never passed the JSON reader (a keyring value, a field set in memory) may hold bytes
// that are not UTF-8; every JSON answer still goes out, with U+FFFD in their place.
TEST(ApiServerTest, JsonAnswersCarryBytesThatAreNotUtf8AsReplacementCharacters) {
  ApiFixture f;
  f.app->state.write([](EngineState& s) {
    s.destinations = {testing::destination("1", "Twitch \xff")};
    s.keybind_toggle_delay = "Ctrl+\xc3";
    s.overlay_style = "\xed\xa0\x80icon";
    s.keybind_overlay_action = "fg\x80";
  });
  struct Case {
    const char* target;
    const char* key;
    std::string value;
  };
  const Case cases[] = {
      {"/api/destinations", "name", "Twitch \uFFFD"},
      {"/api/keybinds", "toggle_delay", "Ctrl+\uFFFD"},
      {"/api/overlay", "style", "\uFFFD\uFFFD\uFFFDicon"},
      {"/api/prefs", "keybind_overlay_action", "fg\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = f.call(verb::get, c.target);
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto json = reply.json();
    EXPECT_EQ((json.is_array() ? json[0] : json)[c.key], c.value);
  }
}

// A keyring that does not answer (a Secret Service waiting on an unlock prompt) until released.
class StuckKeyring {
 public:
  explicit StuckKeyring(testing::MemoryCredentials& credentials) {
    credentials.on_call = [this] {
      std::unique_lock lock(m_mutex);
      ++m_waiting;
      m_changed.notify_all();
      m_changed.wait(lock, [this] { return m_released; });
    };
  }
  ~StuckKeyring() { release(); }
  bool wait_for_callers(int count) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_waiting >= count; });
  }
  void release() {
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_waiting = 0;
  bool m_released = false;
};

// The status the request got within `limit`, or 0 when it had not answered by then.
int status_within(std::future<testing::Reply>& reply, std::chrono::milliseconds limit) {
  return reply.wait_for(limit) == std::future_status::ready ? reply.get().status : 0;
}

class ApiStuckKeyringTest : public ::testing::Test {
 protected:
  std::future<testing::Reply> send_async(verb method, std::string target, testing::Headers headers,
                                         std::optional<std::string> body = {}) {
    return std::async(std::launch::async, [=, port = f.port()] {
      return testing::send_request(port, method, target, headers, body);
    });
  }

  // The control surface (the mini player's polls and buttons, a Stream Deck's keys) answers while
  // `keyring` is stuck; then the keyring is released.
  void expect_status_and_control_answer(const std::string& token, StuckKeyring& keyring) {
    const testing::Headers json = {{"content-type", "application/json"}};
    testing::Headers guarded = json;
    guarded.emplace_back("x-vornell-token", token);
    std::vector<std::pair<std::string, std::future<testing::Reply>>> calls;
    calls.emplace_back("GET /api/sd/status", send_async(verb::get, "/api/sd/status", {}));
    calls.emplace_back("POST /api/sd/delay",
                       send_async(verb::post, "/api/sd/delay", json, R"({"delay_ms": 5000})"));
    calls.emplace_back("POST /api/sd/skip", send_async(verb::post, "/api/sd/skip", {}));
    if (!token.empty()) {
      calls.emplace_back("GET /api/status", send_async(verb::get, "/api/status", guarded));
      calls.emplace_back("POST /api/delay",
                         send_async(verb::post, "/api/delay", guarded, R"({"delay_ms": 0})"));
      calls.emplace_back("GET /api/prefs", send_async(verb::get, "/api/prefs", guarded));
    }
    for (auto& [name, reply] : calls) {
      EXPECT_EQ(status_within(reply, std::chrono::seconds(2)), 200) << name;
    }
    keyring.release();  // before the calls still waiting are joined
  }

  ApiFixture f;  // two server threads
};

TEST_F(ApiStuckKeyringTest, StatusAndControlAnswerWhileDestinationRequestsWaitForTheKeyring) {
  f.app->state.write([](EngineState& s) { s.destinations = {testing::destination("1", "a")}; });
  const std::string token = f.token();
  const testing::Headers guarded = {{"x-vornell-token", token},
                                    {"content-type", "application/json"}};
  std::vector<std::future<testing::Reply>> waiting;
  StuckKeyring keyring(*f.credentials);  // released before `waiting` is joined
  // More requests that ask the keyring than the server has threads.
  for (int i = 0; i < 3; ++i)
    waiting.push_back(send_async(verb::get, "/api/destinations", guarded));
  waiting.push_back(send_async(verb::post, "/api/destinations/reveal", guarded, R"({"id": "1"})"));
  waiting.push_back(send_async(verb::post, "/api/destinations/toggle", guarded,
                               R"({"id": "1", "enabled": false})"));
  ASSERT_TRUE(keyring.wait_for_callers(1));

  expect_status_and_control_answer(token, keyring);

  // Once the keyring answers, so do they.
  for (auto& reply : waiting) EXPECT_EQ(status_within(reply, std::chrono::seconds(5)), 200);
}

// The first request that needs a token loads it from the keyring; that wait must not hold the
// server's threads either.
TEST_F(ApiStuckKeyringTest, LoadingTheTokensWaitsApartFromTheStreamDeck) {
  std::vector<std::future<testing::Reply>> waiting;
  StuckKeyring keyring(*f.credentials);
  for (const char* target : {"/api/status", "/api/status?token=guess", "/api/overlay"}) {
    waiting.push_back(send_async(verb::get, target, {{"x-vornell-token", "guess"}}));
  }
  ASSERT_TRUE(keyring.wait_for_callers(1));

  expect_status_and_control_answer("", keyring);

  for (auto& reply : waiting) EXPECT_EQ(status_within(reply, std::chrono::seconds(5)), 401);
  EXPECT_EQ(f.call(verb::get, "/api/status").status, 200);
}

#ifndef _WIN32  // the descriptors of a forked child; Windows children inherit only listed handles
// Socket inodes of the TCP sockets whose local port is `port`: the listener and the connections it
// accepted.
std::set<std::string> socket_inodes_on_port(uint16_t port) {
  std::set<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (std::stoul(local.substr(local.find(':') + 1), nullptr, 16) == port) inodes.insert(inode);
  }
  return inodes;
}

std::set<std::string> socket_inodes_of(int pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

TEST(ApiServerTest, ChildrenNeverHoldTheListenerOrAConnection) {
  ApiFixture f;
  // A kept-alive connection, so that the server holds an accepted socket as well.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket client(io);
  client.connect({boost::asio::ip::make_address_v4("127.0.0.1"), f.port()});
  namespace http = boost::beast::http;
  http::request<http::string_body> req{http::verb::get, "/api/sd/status", 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(f.port()));
  http::write(client, req);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(client, buffer, res);
  ASSERT_EQ(res.result_int(), 200u);
  ASSERT_TRUE(res.keep_alive());
  const auto server_sockets = socket_inodes_on_port(f.port());
  ASSERT_EQ(server_sockets.size(), 2u);

  // Started the way libraries start their helpers (WebKit's processes, the browser behind
  // xdg-open): fork and exec, closing nothing.
  pid_t pid = 0;
  char program[] = "sleep", seconds[] = "30";
  char* argv[] = {program, seconds, nullptr};
  ASSERT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
  const auto inherited = socket_inodes_of(pid);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  for (const auto& inode : server_sockets) EXPECT_EQ(inherited.count(inode), 0u) << inode;
}

#endif  // _WIN32
}  // namespace
}  // namespace vornell
