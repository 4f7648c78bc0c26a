// Requests that name the answer they already have ("unchanged=<hash>") are held by the server until
// that answer changes or the hold limit passes; everything else is answered at once. The fixtures
// shorten the recheck interval and the limit so that nothing here waits long.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "api/unchanged_answer.h"
#include "support/api_fixture.h"

namespace vornell {
namespace {

using boost::beast::http::verb;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ApiFixture;
using testing::Reply;
using testing::send_request;

constexpr auto kHeld = std::future_status::timeout;
constexpr auto kAnswered = std::future_status::ready;

std::string unchanged(const std::string& body) {
  return "unchanged=" + api::hash_text(api::fnv1a_32(body));
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

ApiFixture fixture(api::UnchangedHold hold) {
  return ApiFixture({}, nullptr, hold);
}

// One keep-alive connection for requests that must share it.
class Connection {
 public:
  Connection(uint16_t port, std::string token) : m_port(port), m_token(std::move(token)) {
    m_socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
  }

  void send(const std::string& target) {
    namespace http = boost::beast::http;
    http::request<http::string_body> req{verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(m_port));
    req.set("x-vornell-token", m_token);
    http::write(m_socket, req);
  }

  size_t waiting_bytes() { return m_socket.available(); }

  Reply get(const std::string& target) {
    send(target);
    boost::beast::http::response<boost::beast::http::string_body> res;
    boost::beast::http::read(m_socket, m_buffer, res);
    return Reply{static_cast<int>(res.result_int()), {}, res.body()};
  }

 private:
  uint16_t m_port;
  std::string m_token;
  boost::asio::io_context m_io;
  boost::asio::ip::tcp::socket m_socket{m_io};
  boost::beast::flat_buffer m_buffer;
};

TEST(ApiServerHoldTest, HeldRequestsAnswerAsSoonAsTheStateChanges) {
  auto f = fixture({.recheck = 10ms, .limit = 30s});
  const std::string before = f.call(verb::get, "/api/status").body;
  testing::Headers token = {{"x-vornell-token", f.token()}};
  // More held requests than the server has threads, on the guarded and the Stream Deck route.
  std::vector<std::future<Reply>> held;
  for (const char* path : {"/api/status", "/api/status", "/api/sd/status"}) {
    std::string target = std::string(path) + "?" + unchanged(before);
    held.push_back(std::async(std::launch::async, [=, port = f.port()] {
      return send_request(port, verb::get, target, token);
    }));
  }
  ASSERT_EQ(held[0].wait_for(300ms), kHeld);
  for (auto& reply : held) ASSERT_EQ(reply.wait_for(0ms), kHeld);
  // A hold takes no server thread: other requests are answered meanwhile.
  EXPECT_EQ(f.call(verb::get, "/api/status").body, before);
  EXPECT_EQ(f.call(verb::get, "/api/prefs").status, 200);

  f.app->state.write([](EngineState& s) { s.target_delay_ms = 5000; });
  const std::string after = f.call(verb::get, "/api/status").body;
  ASSERT_NE(after, before);
  for (auto& reply : held) {
    ASSERT_EQ(reply.wait_for(5s), kAnswered);
    Reply answer = reply.get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, after);
  }
}

TEST(ApiServerHoldTest, AnUnchangedAnswerIsSentAtTheHoldLimit) {
  auto f = fixture({.recheck = 20ms, .limit = 300ms});
  const std::string before = f.call(verb::get, "/api/status").body;
  auto start = Clock::now();
  Reply reply = f.call(verb::get, "/api/status?" + unchanged(before));
  auto took = Clock::now() - start;
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, before);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
}

TEST(ApiServerHoldTest, RequestsWithNothingToWaitForAreAnsweredAtOnce) {
  auto f = fixture({.recheck = 10ms, .limit = 60s});
  f.app->state.write(
      [](EngineState& s) { s.destinations = {testing::destination("1", "a", "k")}; });
  const std::string status = f.call(verb::get, "/api/status").body;
  const std::string destinations = f.call(verb::get, "/api/destinations").body;
  Reply refused = f.get("/api/status");
  ASSERT_EQ(refused.status, 401);
  std::string upper = api::hash_text(api::fnv1a_32(status));
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    const char* name;
    std::function<Reply()> call;
    int status;
  };
  const Case cases[] = {
      {"another answer's hash",
       [&] { return f.call(verb::get, "/api/status?" + unchanged(status + " ")); }, 200},
      {"a malformed hash", [&] { return f.call(verb::get, "/api/status?unchanged=xyz"); }, 200},
      {"an upper-case hash", [&] { return f.call(verb::get, "/api/status?unchanged=" + upper); },
       200},
      {"a POST", [&] { return f.call(verb::post, "/api/skip?" + unchanged(status)); }, 200},
      {"a route answered on the secret store's threads",
       [&] { return f.call(verb::get, "/api/destinations?" + unchanged(destinations)); }, 200},
      {"an answer other than 200", [&] { return f.get("/api/status?" + unchanged(refused.body)); },
       401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = Clock::now();
    EXPECT_EQ(c.call().status, c.status);
    EXPECT_LT(Clock::now() - start, 5s);
  }
}

// The pages add the parameter to every read they repeat; the routes look at the path alone.
TEST(ApiServerHoldTest, EveryPolledRouteTakesTheParameter) {
  auto f = fixture({.recheck = 10ms, .limit = 60s});
  for (const char* path : {"/api/status", "/api/sd/status", "/api/prefs", "/api/buffer",
                           "/api/overlay", "/api/chatbot", "/api/keybinds", "/api/features"}) {
    SCOPED_TRACE(path);
    Reply plain = f.call(verb::get, path);
    ASSERT_EQ(plain.status, 200);
    Reply with = f.call(verb::get, std::string(path) + "?unchanged=00000000");
    EXPECT_EQ(with.status, 200);
    EXPECT_EQ(with.body, plain.body);
  }
  // The overlay's token travels in the query too.
  Reply overlay = f.get("/api/overlay?token=" + f.overlay_token() + "&unchanged=00000000");
  EXPECT_EQ(overlay.status, 200);
}

TEST(ApiServerHoldTest, TheConnectionStaysOpenAfterAHeldAnswer) {
  auto f = fixture({.recheck = 10ms, .limit = 200ms});
  const std::string before = f.call(verb::get, "/api/status").body;
  Connection connection(f.port(), f.token());
  EXPECT_EQ(connection.get("/api/status?" + unchanged(before)).body, before);
  EXPECT_EQ(connection.get("/api/prefs").status, 200);
  EXPECT_EQ(connection.get("/api/status?" + unchanged(before)).body, before);
}

// A page hidden or closed while its request is held hangs up; the server lets go of the
// connection at once rather than at the hold limit. Seen in this process's descriptors (both ends
// are here), where the system shows them.
TEST(ApiServerHoldTest, AClientThatHangsUpEndsItsHold) {
#ifdef _WIN32
  // Under Wine /proc/self/fd lists Wine's own descriptors, which it opens and closes as it likes.
  GTEST_SKIP() << "counts the descriptors of a Linux process";
#endif
  const std::filesystem::path fds = "/proc/self/fd";
  if (!std::filesystem::is_directory(fds)) GTEST_SKIP() << "no " << fds;
  const auto open_descriptors = [&] {
    auto entries = std::filesystem::directory_iterator(fds);
    return std::distance(begin(entries), end(entries));
  };
  auto f = fixture({.recheck = 10ms, .limit = 60s});
  const auto idle = open_descriptors();
  const std::string before = f.call(verb::get, "/api/status").body;
  ASSERT_TRUE(
      eventually([&] { return open_descriptors() == idle; }, 5s));  // that call's connection

  auto client = std::make_unique<Connection>(f.port(), f.token());
  client->send("/api/status?" + unchanged(before));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(client->waiting_bytes(), 0u) << "answered at once instead of held";
  client.reset();
  EXPECT_TRUE(eventually([&] { return open_descriptors() == idle; }, 5s))
      << open_descriptors() - idle << " descriptors more than before";
}

TEST(ApiServerHoldTest, StopDoesNotWaitForHeldRequests) {
  auto f = fixture({.recheck = 10ms, .limit = 60s});
  const std::string before = f.call(verb::get, "/api/status").body;
  auto held = std::async(std::launch::async, [port = f.port(), token = f.token(), before] {
    return send_request(port, verb::get, "/api/status?" + unchanged(before),
                        {{"x-vornell-token", token}});
  });
  ASSERT_EQ(held.wait_for(300ms), kHeld);

  auto start = Clock::now();
  f.app->server->stop();
  EXPECT_LT(Clock::now() - start, 5s);
  // The connection goes with the server; the client sees it closed without an answer.
  f.app->server.reset();
  ASSERT_EQ(held.wait_for(5s), kAnswered);
  EXPECT_ANY_THROW(held.get());
}

}  // namespace
}  // namespace vornell
