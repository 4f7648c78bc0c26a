// Control from other devices: the LAN listener against real sockets (the LAN stood in for by the
// second loopback address, 127.0.0.2, and other 127.0.0.x as peers), its checks with exact times,
// the relative delay step on both listeners, and the preferences that drive it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/v6_only.hpp>
#include <thread>

#include "api/lan_guard.h"
#include "api/lan_server.h"
#include "api/unchanged_answer.h"
#include "platform/local_addresses.h"
#include "support/api_fixture.h"
#include "support/log_capture.h"

namespace vornell {
namespace {

using boost::beast::http::verb;
using namespace std::chrono_literals;
using api::LanControl;
using api::PeerLimits;
using api::PeerLimitSettings;
using testing::ApiFixture;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Headers;
using ::testing::IsEmpty;
using testing::LogCapture;
using ::testing::Not;
using testing::Reply;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// One request on a fresh connection from `source` (another computer on the network, as the LAN
// listener sees it) to `to`:`port`. Status 0: the connection was refused.
Reply lan_send(uint16_t port, verb method, const std::string& target, const Headers& headers = {},
               std::optional<std::string> body = {}, const std::string& source = "127.0.0.2",
               const std::string& to = "127.0.0.2") {
  return testing::send_request_between(source, to, port, method, target, headers, std::move(body));
}

// A port nothing holds, below the range the system picks outgoing connections' ports from: one of
// the test's own requests could otherwise be given a port just freed, and hold it while the
// listener binds it. Tried with a bind on every address, as the listener does, never listened on.
uint16_t unused_port() {
  // The starting port comes from the clock and lies from 20000 to 27999, so test processes running
  // side by side tend to begin at different places. Being static, it carries on from call to call,
  // which is how two calls in one test get two different ports.
  static uint16_t next = static_cast<uint16_t>(
      20000 + std::chrono::steady_clock::now().time_since_epoch().count() % 8000);
  asio::io_context io;
  for (int tries = 0; tries < 1000; ++tries) {
    // Moved on before the probe, so a port that turns out to be taken is not tried again until the
    // count has wrapped from 30000 to 20000.
    const uint16_t port = next++;
    if (next >= 30000) next = 20000;
    beast::error_code ec;
    // Lives for one pass of the loop: leaving the pass, by return as well, closes the socket and
    // gives the port back before the caller's listener needs it.
    tcp::acceptor probe(io);
    // An IPv6 socket with v6_only off covers IPv4 as well, so one bind tests both. Where the
    // system has no IPv6, this open fails and the IPv4 branch does the probing.
    probe.open(tcp::v6(), ec);
    if (!ec) {
      probe.set_option(asio::ip::v6_only(false), ec);
      probe.bind({tcp::v6(), port}, ec);
    } else {
      probe.open(tcp::v4(), ec);
      probe.bind({tcp::v4(), port}, ec);
    }
    // By now ec holds the result of the bind in either branch, so a port held on just one address
    // counts as taken too.
    if (!ec) return port;
  }
  ADD_FAILURE() << "no unused port";
  return 0;
}

// Limits no test of the routes reaches.
constexpr PeerLimitSettings kGenerous{.per_second = 1000, .burst = 1000};

// Starts with the LAN listener off. A test opens it with turn_on, which sets state directly and
// fills in `port`, or through the preferences route, in which case it keeps track of the port
// itself. Requests to the loopback API go through `f`, those to the LAN listener through lan_send.
class LanTest : public ::testing::Test {
 protected:
  // The hold is fixed when the server is built, so a derived fixture that needs other times has to
  // pass them here.
  explicit LanTest(api::UnchangedHold hold = {}) : f({}, nullptr, hold) {}

  LanControl& lan() { return f.app->server->lan(); }

  // On, at a port the system picks (the preference itself refuses 0).
  void turn_on(PeerLimitSettings limits = kGenerous) {
    // Set before the listener opens, so that no request is measured against the default limits,
    // which a test sending many from one address could reach.
    lan().use_limits(limits);
    f.app->state.write([](EngineState& s) {
      s.lan_control = true;
      s.lan_port = 0;
    });
    // Reads the two fields just written and has opened the listener, or failed to, by the time it
    // returns; the next line relies on that.
    lan().follow_settings();
    // In a helper, ASSERT leaves the helper and not the test, so after a failure here the test
    // runs on with `port` still 0.
    ASSERT_TRUE(lan().listening_port()) << lan().status().error;
    port = *lan().listening_port();
  }

  // Asked for anew each time, so the header helpers follow a renewed token. A test that needs the
  // old one must copy it before renewing.
  std::string lan_token() { return f.app->tokens.lan_token(); }
  Headers with_token() { return {{"x-vornell-token", lan_token()}}; }
  Headers json_with_token() {
    return {{"x-vornell-token", lan_token()}, {"content-type", "application/json"}};
  }
  uint64_t target() {
    return f.app->state.read([](const EngineState& s) { return s.target_delay_ms; });
  }

  ApiFixture f;
  // Stays 0 until turn_on has succeeded.
  uint16_t port = 0;
};

TEST_F(LanTest, OffByDefaultNothingListensAndThePageSeesTheDefaults) {
  EXPECT_FALSE(lan().listening_port());
  auto shown = f.call(verb::get, "/api/lan");
  ASSERT_EQ(shown.status, 200);
  auto lan_json = shown.json();
  EXPECT_EQ(lan_json["enabled"], false);
  EXPECT_EQ(lan_json["port"], 3001);
  EXPECT_EQ(lan_json["listening"], false);
  EXPECT_TRUE(lan_json["error"].is_null());
  // Made on first use, like the API token, and kept in the store.
  const std::string token = lan_json["token"];
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(f.credentials->snapshot().at("app:lan_token"), token);
  // Two separate secrets: each listener must refuse the token of the other, so they may not be the
  // same value.
  EXPECT_NE(token, f.token());
  // Guarded like every other route of the loopback API.
  EXPECT_EQ(testing::send_request(f.port(), verb::get, "/api/lan").status, 401);
  EXPECT_EQ(testing::send_request(f.port(), verb::post, "/api/lan/token").status, 401);
}

TEST_F(LanTest, OnlyTheFourStreamDeckRoutesAnswerAndNothingCarriesCors) {
  turn_on();
  // A start other than 0, so that the 0 expected at the end shows something: the accepted delay
  // makes it 30000 and the skip then brings it to 0.
  f.app->state.write([](EngineState& s) { s.target_delay_ms = 20000; });
  struct Case {
    verb method;
    std::string target;
    std::optional<std::string> body;
    int status;
  };
  // The accepted calls stand first and in this order. A refused POST /api/delay that went through
  // after them would leave 1 instead of 0, and a refused preference would write lan_control as
  // false to the settings.
  const std::vector<Case> cases = {
      {verb::get, "/api/sd/status", {}, 200},
      {verb::get, "/api/sd/status?x=1", {}, 200},
      {verb::post, "/api/sd/delay", R"({"delay_ms": 30000})", 200},
      {verb::post, "/api/sd/skip", "{}", 200},
      {verb::post, "/api/sd/dump", {}, 200},
      // The loopback API's other routes, pages and methods are not here at all.
      {verb::get, "/", {}, 404},
      {verb::get, "/settings.html", {}, 404},
      {verb::get, "/overlay.html", {}, 404},
      {verb::get, "/api/status", {}, 404},
      {verb::post, "/api/delay", R"({"delay_ms": 1})", 404},
      {verb::get, "/api/prefs", {}, 404},
      {verb::post, "/api/prefs", R"({"lan_control": false})", 404},
      {verb::get, "/api/destinations", {}, 404},
      {verb::post, "/api/destinations/reveal", R"({"id": "1"})", 404},
      {verb::get, "/api/keybinds", {}, 404},
      {verb::get, "/api/lan", {}, 404},
      {verb::post, "/api/lan/token", {}, 404},
      {verb::get, "/downloads/vornell.streamDeckPlugin", {}, 404},
      {verb::options, "/api/sd/status", {}, 404},
      {verb::options, "/api/sd/delay", {}, 404},
      {verb::head, "/api/sd/status", {}, 404},
      {verb::post, "/api/sd/status", "{}", 404},
      {verb::get, "/api/sd/delay", {}, 404},
      {verb::delete_, "/api/sd/dump", {}, 404},
      {verb::get, "/api/sd/status/", {}, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
    // A valid token and content type go with each case, so a 404 can only be about the method or
    // the path, not about missing credentials.
    Headers headers = json_with_token();
    // A browser sends Origin on cross-origin calls; with it present, a route that did answer with
    // CORS headers would show them here.
    headers.emplace_back("origin", "https://evil.example");
    auto reply = lan_send(port, c.method, c.target, headers, c.body);
    EXPECT_EQ(reply.status, c.status);
    for (const auto& [name, value] : reply.headers) {
      // rfind from position 0 matches at the start of the name only, so npos means that the header
      // does not begin with this prefix.
      EXPECT_EQ(name.rfind("access-control-", 0), std::string::npos) << name;
    }
  }
  // The delay and skip above went through; none of the refused ones changed anything.
  EXPECT_EQ(target(), 0u);
  EXPECT_THAT(f.settings_text(), Not(HasSubstr("\"lan_control\": false")));
}

TEST_F(LanTest, OnlyTheLanTokenOpensItAndRefusalsAreLoggedWithThePeer) {
  turn_on();
  LogCapture log;
  const std::string api_token = f.token();
  struct Case {
    const char* name;
    // No value sends no token header at all, which is logged differently from a wrong token.
    std::optional<std::string> token;
    int status;
    // Empty means that the log is not compared for this case, though it is still searched for the
    // tokens.
    std::string line;
  };
  // These cases share one peer and so its limits. The first three use up the three refusal lines a
  // peer gets in a minute, so a further case expecting a line would find none. The refusals also
  // number four, one short of the five wrong tokens that would shut the peer out before the last
  // case.
  const std::vector<Case> cases = {
      {"none", std::nullopt, 401,
       "[vornell] LAN control: refused a request from 127.0.0.7 (no token)"},
      {"the API token", api_token, 401,
       "[vornell] LAN control: refused a request from 127.0.0.7 (wrong token)"},
      {"a wrong one", std::string(64, 'a'), 401,
       "[vornell] LAN control: refused a request from 127.0.0.7 (wrong token)"},
      {"in the query only", std::nullopt, 401, ""},
      {"the LAN token", lan_token(), 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves just this case's lines for ElementsAre, which wants an exact match of the whole list.
    log.clear();
    Headers headers;
    if (c.token) headers.emplace_back("x-vornell-token", *c.token);
    std::string target = "/api/sd/status";
    // The right token in the wrong place: the LAN listener must take it from the header alone.
    if (std::string_view(c.name) == "in the query only") target += "?token=" + lan_token();
    auto reply = lan_send(port, verb::get, target, headers, {}, "127.0.0.7");
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(reply.body, "missing or invalid token");
    }
    if (!c.line.empty()) {
      EXPECT_THAT(log.texts(), ElementsAre(c.line));
    }
    for (const auto& line : log.texts()) {
      EXPECT_THAT(line, Not(HasSubstr(api_token)));
      EXPECT_THAT(line, Not(HasSubstr(lan_token())));
    }
  }
  // The loopback API does not take the LAN token.
  auto loopback =
      testing::send_request(f.port(), verb::get, "/api/status", {{"x-vornell-token", lan_token()}});
  EXPECT_EQ(loopback.status, 401);
}

TEST_F(LanTest, TheHostMustNameThisComputerAndTheLanPort) {
  turn_on();
  const std::string p = std::to_string(port);
  // The port must be there, must be the listener's own and must be written plainly: with port
  // 40123, "040123" is refused. The neighbouring port wraps from 65535 to 1024 to remain a valid
  // number. The last two numeric addresses come from ranges reserved for documentation, so no
  // interface should have them.
  std::vector<std::pair<std::string, int>> cases = {
      {"127.0.0.2:" + p, 200},
      {"127.0.0.1:" + p, 200},
      {"127.255.0.9:" + p, 200},
      {"[::1]:" + p, 200},
      {"[0:0:0:0:0:0:0:1]:" + p, 200},
      {"evil.example:" + p, 403},
      {"localhost:" + p, 403},
      {"127.0.0.2:" + std::to_string(port == 65535 ? 1024 : port + 1), 403},
      {"127.0.0.2:0" + p, 403},
      {"127.0.0.2", 403},
      {"127.0.0.2:", 403},
      {"[::1]", 403},
      {"::1:" + p, 403},
      {"[::1%1]:" + p, 403},
      {"203.0.113.9:" + p, 403},
      {"[2001:db8::9]:" + p, 403},
      {"", 403},  // no Host at all
  };
  // The interfaces' own addresses, whichever this machine has.
  auto local = platform::local_addresses();
  ASSERT_TRUE(local) << local.error();
  for (const auto& a : *local) {
    // The text below is built from four bytes, which is an IPv4 address; IPv6 is covered by the
    // fixed cases above.
    if (a.v6) continue;
    std::string text = std::to_string(a.bytes[0]) + "." + std::to_string(a.bytes[1]) + "." +
                       std::to_string(a.bytes[2]) + "." + std::to_string(a.bytes[3]);
    cases.emplace_back(text + ":" + p, 200);
  }
  for (const auto& [host, status] : cases) {
    SCOPED_TRACE(host);
    Headers headers = with_token();
    // The connection goes to the same address in each case and only this header differs, so the
    // verdict depends on what the client claims to be calling. The valid token rules out a 401.
    headers.emplace_back("host", host);
    auto reply = lan_send(port, verb::get, "/api/sd/status", headers);
    EXPECT_EQ(reply.status, status);
    if (status == 403) {
      EXPECT_EQ(reply.body, "host not allowed");
    }
  }
}

TEST_F(LanTest, APeerOverItsRateIsRefusedAndOthersAreNot) {
  // One request comes back every 1000 seconds, so nothing is refilled while the test runs and each
  // peer has exactly three.
  turn_on({.per_second = 0.001, .burst = 3});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lan_send(port, verb::get, "/api/sd/status", with_token(), {}, "127.0.0.8").status,
              200);
  }
  auto over = lan_send(port, verb::get, "/api/sd/status", with_token(), {}, "127.0.0.8");
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.body, "too many requests");
  // Every request counts, answered or not.
  EXPECT_EQ(lan_send(port, verb::get, "/nothing", with_token(), {}, "127.0.0.9").status, 404);
  EXPECT_EQ(lan_send(port, verb::get, "/api/sd/status", with_token(), {}, "127.0.0.9").status, 200);
  EXPECT_EQ(lan_send(port, verb::get, "/api/sd/status", {}, {}, "127.0.0.9").status, 401);
  // The 404, the 200 and the 401 before it have emptied this peer's bucket of three.
  EXPECT_EQ(lan_send(port, verb::get, "/api/sd/status", with_token(), {}, "127.0.0.9").status, 429);
  EXPECT_EQ(lan_send(port, verb::get, "/api/sd/status", with_token(), {}, "127.0.0.10").status,
            200);
}

TEST_F(LanTest, WrongTokensShutThePeerOutEvenWithTheRightOneAfterwards) {
  turn_on();
  // Begun after turn_on, so that anything logged while the listener opens is not counted among the
  // refusals below.
  LogCapture log;
  for (int i = 0; i < 5; ++i) {
    Headers wrong = {{"x-vornell-token", "guess" + std::to_string(i)}};
    EXPECT_EQ(lan_send(port, verb::get, "/api/sd/status", wrong, {}, "127.0.0.11").status, 401);
  }
  auto shut = lan_send(port, verb::get, "/api/sd/status", with_token(), {}, "127.0.0.11");
  EXPECT_EQ(shut.status, 429);
  // The rate limit answers 429 too; the body shows that this one is the lockout. The generous
  // limits keep the rate out of it.
  EXPECT_EQ(shut.body, "too many wrong tokens; try again in a minute");
  EXPECT_EQ(lan_send(port, verb::get, "/api/sd/status", with_token(), {}, "127.0.0.12").status,
            200);
  // Five refusals, three lines.
  EXPECT_EQ(log.texts().size(), 3u);
}

class LanHoldTest : public LanTest {
 protected:
  // Short times keep the tests quick, yet a change made after 100 ms comes about ten rechecks into
  // the hold and well before its 300 ms limit.
  LanHoldTest() : LanTest({.recheck = 10ms, .limit = 300ms}) {}
};

TEST_F(LanHoldTest, AHeldStatusRequestIsAnsweredOnChangeAndCountsOnce) {
  turn_on({.per_second = 0.001, .burst = 2});
  auto first = lan_send(port, verb::get, "/api/sd/status", with_token(), {}, "127.0.0.13");
  ASSERT_EQ(first.status, 200);
  // The client hands back the hash of the answer it already has; the request is held for as long
  // as the current answer still has that hash.
  const std::string hash = api::hash_text(api::fnv1a_32(first.body));
  std::thread change([this] {
    std::this_thread::sleep_for(100ms);
    f.app->state.write([](EngineState& s) { s.target_delay_ms = 5000; });
  });
  const auto started = std::chrono::steady_clock::now();
  auto held =
      lan_send(port, verb::get, "/api/sd/status?unchanged=" + hash, with_token(), {}, "127.0.0.13");
  // Joined before any check that could leave the test, since destroying a thread that is still
  // joinable ends the whole program.
  change.join();
  // The other thread may begin its 100 ms sleep slightly before `started` is taken, hence 90 ms.
  // An answer given without holding would come far sooner.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 90ms);
  EXPECT_EQ(held.status, 200);
  EXPECT_EQ(held.json()["target_delay_ms"], 5000);
  // Two requests, two of the bucket's two, however many times the held one was looked at.
  EXPECT_EQ(lan_send(port, verb::get, "/api/sd/status", with_token(), {}, "127.0.0.13").status,
            429);
}

TEST_F(LanHoldTest, ANewTokenEndsAHeldRequestOfTheOldOneAtOnce) {
  turn_on();
  // Copied now, because with_token would return the new token once the other thread has renewed
  // it.
  const Headers old_token = with_token();
  auto first = lan_send(port, verb::get, "/api/sd/status", old_token);
  ASSERT_EQ(first.status, 200);
  std::thread renew([this] {
    std::this_thread::sleep_for(100ms);
    f.call(verb::post, "/api/lan/token");
  });
  auto held =
      lan_send(port, verb::get,
               "/api/sd/status?unchanged=" + api::hash_text(api::fnv1a_32(first.body)), old_token);
  renew.join();
  // The token was valid when the request came in, so a 401 shows that it is checked again during
  // the hold and not just on arrival.
  EXPECT_EQ(held.status, 401);
}

// A step up or down from the delay set, the same on every delay route.
TEST_F(LanTest, DeltaStepsOnEveryDelayRoute) {
  turn_on();
  struct Route {
    const char* name;
    std::function<Reply(const std::string&)> post;
  };
  const std::vector<Route> routes = {
      {"loopback /api/delay",
       [&](const std::string& body) { return f.call(verb::post, "/api/delay", body); }},
      {"loopback /api/sd/delay",
       [&](const std::string& body) {
         // Sent without a token, which this loopback route does not ask for.
         return testing::send_request(f.port(), verb::post, "/api/sd/delay",
                                      {{"content-type", "application/json"}}, body);
       }},
      {"LAN /api/sd/delay",
       [&](const std::string& body) {
         return lan_send(port, verb::post, "/api/sd/delay", json_with_token(), body);
       }},
  };
  struct Step {
    std::string body;
    int status;
    uint64_t target;
  };
  // The steps build on each other, so their order matters: 30000 + 10000 is 40000, less 15000 is
  // 25000. Results are held between 0 and 300000, and the smallest and largest 64-bit steps must
  // reach those ends without overflowing. One more than the largest no longer fits and is refused.
  // After a 422 the target stays at the 30000 set by the last accepted step.
  const std::vector<Step> steps = {
      {R"({"delta_ms": 10000})", 200, 40000},
      {R"({"delta_ms": -15000})", 200, 25000},
      {R"({"delta_ms": 0})", 200, 25000},
      {R"({"delta_ms": -9223372036854775808})", 200, 0},
      {R"({"delta_ms": 10000})", 200, 10000},
      {R"({"delta_ms": 9223372036854775807})", 200, 300000},
      {R"({"delta_ms": 1})", 200, 300000},
      {R"({"delay_ms": 30000})", 200, 30000},
      {R"({"delay_ms": 1, "delta_ms": 1})", 422, 30000},
      {R"({})", 422, 30000},
      {R"({"delta_ms": null})", 422, 30000},
      {R"({"delta_ms": 1.5})", 422, 30000},
      {R"({"delta_ms": "5"})", 422, 30000},
      {R"({"delta_ms": 9223372036854775808})", 422, 30000},
      {R"({"delta_ms": 1, "delta_ms": 2})", 422, 30000},
  };
  for (const Route& route : routes) {
    // Gives each route the same start, whatever the one before it left behind.
    f.app->state.write([](EngineState& s) { s.target_delay_ms = 30000; });
    for (const Step& step : steps) {
      SCOPED_TRACE(std::string(route.name) + " " + step.body);
      auto reply = route.post(step.body);
      EXPECT_EQ(reply.status, step.status) << reply.body;
      EXPECT_EQ(target(), step.target);
      if (step.status == 200) {
        EXPECT_EQ(reply.json()["target_delay_ms"], step.target);
      }
    }
  }
  auto neither = f.call(verb::post, "/api/delay", "{}");
  EXPECT_EQ(neither.body,
            "give exactly one of delay_ms (the delay) and delta_ms (a step up or down from the "
            "delay set)");
  // Down to 0 is live at once, as with delay_ms.
  f.app->state.write([](EngineState& s) {
    s.target_delay_ms = 5000;
    s.mode = mode::vornell;
    s.build_progress = 1.0;
  });
  // 5000 - 5000 is 0, and the answer to the same request must already show the build progress back
  // at 0.0.
  auto live = f.call(verb::post, "/api/delay", R"({"delta_ms": -5000})").json();
  EXPECT_EQ(live["mode"], "disconnected");
  EXPECT_EQ(live["build_progress"], 0.0);
}

TEST_F(LanTest, StepsFromManySurfacesAtOnceAllCount) {
  turn_on();
  std::vector<std::thread> presses;
  for (int i = 0; i < 8; ++i) {
    // `i` is copied because the loop changes it while the threads run; the rest may be captured by
    // reference since the threads are joined before the test ends.
    presses.emplace_back([&, i] {
      if (i % 2) {
        f.call(verb::post, "/api/delay", R"({"delta_ms": 10000})");
      } else {
        lan_send(port, verb::post, "/api/sd/delay", json_with_token(), R"({"delta_ms": 10000})");
      }
    });
  }
  for (auto& t : presses) t.join();
  // Eight steps of 10000, four through each listener. If reading and adding were two separate
  // steps, presses at the same moment could overwrite each other and the sum would fall short.
  // More than 30 presses would reach the 300000 ceiling and hide such a loss.
  EXPECT_EQ(target(), 80000u);
}

TEST_F(LanTest, PreferencesTurnItOnMoveItAndOffAtOnceAndRefuseBadPorts) {
  // This test does not use turn_on, so it has to lift the limits itself.
  lan().use_limits(kGenerous);
  for (const char* body : {R"({"lan_port": 1023})", R"({"lan_port": 0})", R"({"lan_port": 3000})",
                           R"({"lan_port": 1935})", R"({"lan_port": 65536})",
                           R"({"lan_control": true, "lan_port": 80})"}) {
    SCOPED_TRACE(body);
    auto refused = f.call(verb::post, "/api/prefs", body);
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(refused.body,
              "lan_port must be from 1024 to 65535, and not 3000 or 1935 (vornell uses those "
              "itself)");
  }
  // Still empty: a refused request saves nothing, not even the valid lan_control that came with
  // port 80.
  EXPECT_EQ(f.settings_text(), "");
  EXPECT_FALSE(lan().listening_port());

  const uint16_t first = unused_port();
  auto on = f.call(verb::post, "/api/prefs",
                   R"({"lan_control": true, "lan_port": )" + std::to_string(first) + "}");
  ASSERT_EQ(on.status, 200);
  EXPECT_EQ(on.json()["lan_control"], true);
  EXPECT_EQ(on.json()["lan_port"], first);
  // The text includes the closing brace, so these two must be the last keys in the file; a setting
  // written after them breaks this check.
  EXPECT_THAT(
      f.settings_text(),
      HasSubstr("\"lan_control\": true,\n  \"lan_port\": " + std::to_string(first) + "\n}"));
  EXPECT_EQ(lan().listening_port(), first);
  EXPECT_EQ(lan_send(first, verb::get, "/api/sd/status", with_token()).status, 200);
  auto shown = f.call(verb::get, "/api/lan").json();
  EXPECT_EQ(shown["enabled"], true);
  EXPECT_EQ(shown["listening"], true);
  EXPECT_EQ(shown["port"], first);
  // The list depends on the machine's interfaces and may be empty. Loopback and link-local
  // addresses are left out, as another device could not simply open them.
  for (const auto& address : shown["addresses"]) {
    const std::string text = address;
    EXPECT_THAT(text, ::testing::StartsWith("http://"));
    EXPECT_THAT(text, ::testing::EndsWith(":" + std::to_string(first)));
    EXPECT_THAT(text, Not(HasSubstr("127.0.0.1")));
    EXPECT_THAT(text, Not(HasSubstr("[::1]")));
    EXPECT_THAT(text, Not(HasSubstr("[fe80")));
  }

  const uint16_t second = unused_port();
  // Only the port is sent; lan_control keeps its value, so the listener moves and does not turn
  // off.
  ASSERT_EQ(
      f.call(verb::post, "/api/prefs", R"({"lan_port": )" + std::to_string(second) + "}").status,
      200);
  EXPECT_EQ(lan_send(second, verb::get, "/api/sd/status", with_token()).status, 200);
  // Status 0 means refused: the old port is closed by the time the preference call has answered.
  EXPECT_EQ(lan_send(first, verb::get, "/api/sd/status", with_token()).status, 0);

  ASSERT_EQ(f.call(verb::post, "/api/prefs", R"({"lan_control": false})").status, 200);
  EXPECT_FALSE(lan().listening_port());
  EXPECT_EQ(lan_send(second, verb::get, "/api/sd/status", with_token()).status, 0);
  // Turning it off keeps the chosen port for the next time.
  EXPECT_EQ(f.call(verb::get, "/api/lan").json()["port"], second);
}

TEST_F(LanTest, APortThatIsTakenIsShownAndTouchesNothingElse) {
  asio::io_context io;
  const uint16_t busy = unused_port();
  // Held on one loopback address only, which is enough to make the listener's bind on all
  // addresses fail.
  tcp::acceptor taken(io, {asio::ip::make_address_v4("127.0.0.1"), busy});
  taken.listen();
  LogCapture log;
  auto on = f.call(verb::post, "/api/prefs",
                   R"({"lan_control": true, "lan_port": )" + std::to_string(busy) + "}");
  // The preference is accepted and kept even though listening failed; the failure is reported by
  // /api/lan and in the log.
  EXPECT_EQ(on.status, 200);
  auto shown = f.call(verb::get, "/api/lan").json();
  EXPECT_EQ(shown["enabled"], true);
  EXPECT_EQ(shown["listening"], false);
  ASSERT_TRUE(shown["error"].is_string());
  const std::string error = shown["error"];
  // Only the beginning is compared, because the reason after it is the system's own text.
  EXPECT_THAT(error, HasSubstr("cannot listen on port " + std::to_string(busy) + ": "));
  EXPECT_THAT(log.texts(), Contains("[vornell] LAN control: " + error));
  EXPECT_EQ(f.call(verb::get, "/api/status").status, 200);

  // Free again: the next change of the preference tries again.
  taken.close();
  // lan_control is already true, so sending the same value again must also lead to a new attempt.
  ASSERT_EQ(f.call(verb::post, "/api/prefs", R"({"lan_control": true})").status, 200);
  shown = f.call(verb::get, "/api/lan").json();
  EXPECT_EQ(shown["listening"], true);
  EXPECT_TRUE(shown["error"].is_null());
}

TEST_F(LanTest, ANewTokenEndsTheOldOneAtOnce) {
  turn_on();
  const std::string old_token = lan_token();
  ASSERT_EQ(lan_send(port, verb::get, "/api/sd/status", with_token()).status, 200);
  auto renewed = f.call(verb::post, "/api/lan/token");
  ASSERT_EQ(renewed.status, 200);
  const std::string new_token = renewed.json()["token"];
  EXPECT_NE(new_token, old_token);
  EXPECT_EQ(new_token.size(), 64u);
  EXPECT_EQ(f.credentials->snapshot().at("app:lan_token"), new_token);
  EXPECT_EQ(lan_send(port, verb::get, "/api/sd/status", {{"x-vornell-token", old_token}}).status,
            401);
  EXPECT_EQ(lan_send(port, verb::get, "/api/sd/status", {{"x-vornell-token", new_token}}).status,
            200);

  // A store that refuses the new one: nothing changes.
  f.credentials->fail_writes = "the keyring is locked";
  auto failed = f.call(verb::post, "/api/lan/token");
  EXPECT_EQ(failed.status, 500);
  EXPECT_THAT(failed.body, HasSubstr("the keyring is locked"));
  // The renewed token must be in the store before it replaces the one in use; otherwise this
  // failed write would have locked out devices holding the current token.
  EXPECT_EQ(lan_send(port, verb::get, "/api/sd/status", {{"x-vornell-token", new_token}}).status,
            200);
}

// The limits themselves, with the time given.
TEST(PeerLimitsTest, BucketRefillsAtItsRateAndEachPeerHasItsOwn) {
  // The default limits: a burst of 20, refilled at ten a second.
  PeerLimits limits;
  const Instant t0{};
  for (int i = 0; i < 20; ++i) EXPECT_EQ(limits.take("a", t0), PeerLimits::Verdict::pass) << i;
  EXPECT_EQ(limits.take("a", t0), PeerLimits::Verdict::too_many);
  EXPECT_EQ(limits.take("b", t0), PeerLimits::Verdict::pass);
  // 99 ms gives back 0.99 of a request, 100 ms a whole one. The refused take must cost nothing, or
  // the one at 100 ms would fail too.
  EXPECT_EQ(limits.take("a", t0 + 99ms), PeerLimits::Verdict::too_many);
  EXPECT_EQ(limits.take("a", t0 + 100ms), PeerLimits::Verdict::pass);
  EXPECT_EQ(limits.take("a", t0 + 100ms), PeerLimits::Verdict::too_many);
  // A long quiet while fills the bucket to its burst, no further.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(limits.take("a", t0 + 1h), PeerLimits::Verdict::pass);
  // An hour at ten a second would be 36000 requests, but the bucket holds 20.
  EXPECT_EQ(limits.take("a", t0 + 1h), PeerLimits::Verdict::too_many);
}

TEST(PeerLimitsTest, FiveWrongTokensWithinAMinuteShutThePeerOutForOne) {
  PeerLimits limits;
  const Instant t0{};
  // Spread over more than a minute: never five within one.
  for (int i = 0; i < 8; ++i) limits.refused_token("a", true, t0 + i * 16s);
  // At 16 s apart, four guesses span 48 s and five span 64 s, so no minute ever contains more than
  // four.
  EXPECT_EQ(limits.take("a", t0 + 130s), PeerLimits::Verdict::pass);
  // A missing token is no guess.
  for (int i = 0; i < 10; ++i) limits.refused_token("b", false, t0);
  EXPECT_EQ(limits.take("b", t0 + 1s), PeerLimits::Verdict::pass);

  for (int i = 0; i < 4; ++i) limits.refused_token("c", true, t0 + i * 1s);
  EXPECT_EQ(limits.take("c", t0 + 4s), PeerLimits::Verdict::pass);
  // The fifth guess, 59 s after the first and so inside its minute. The lockout runs from this
  // guess, not from the first: until 119 s, which is why 118 s is still shut out and 119 s passes.
  limits.refused_token("c", true, t0 + 59s);
  EXPECT_EQ(limits.take("c", t0 + 59s), PeerLimits::Verdict::shut_out);
  EXPECT_EQ(limits.take("c", t0 + 118s), PeerLimits::Verdict::shut_out);
  EXPECT_EQ(limits.take("d", t0 + 60s), PeerLimits::Verdict::pass);
  EXPECT_EQ(limits.take("c", t0 + 119s), PeerLimits::Verdict::pass);
  // The count started afresh.
  for (int i = 0; i < 4; ++i) limits.refused_token("c", true, t0 + 120s);
  EXPECT_EQ(limits.take("c", t0 + 120s), PeerLimits::Verdict::pass);
}

TEST(PeerLimitsTest, AFewRefusalLinesAMinuteThenACountOfTheRest) {
  PeerLimits limits;
  const Instant t0{};
  std::vector<std::pair<bool, uint64_t>> seen;
  for (int i = 0; i < 6; ++i) {
    // None of these count as guesses, so the lockout plays no part. The refusals at 0, 1 and 2 s
    // are logged and those at 3, 4 and 5 s only counted; the one at 61 s opens a new minute and
    // reports those 3.
    auto r = limits.refused_token("a", false, t0 + i * 1s);
    seen.emplace_back(r.log, r.unlogged);
  }
  auto next_minute = limits.refused_token("a", false, t0 + 61s);
  seen.emplace_back(next_minute.log, next_minute.unlogged);
  using Seen = std::pair<bool, uint64_t>;
  EXPECT_THAT(seen, ElementsAre(Seen{true, 0}, Seen{true, 0}, Seen{true, 0}, Seen{false, 0},
                                Seen{false, 0}, Seen{false, 0}, Seen{true, 3}));
  // Peer "b" has its own allowance, although "a" had used up its lines at that time.
  EXPECT_TRUE(limits.refused_token("b", false, t0 + 6s).log);
}

TEST(PeerLimitsTest, ForgetsQuietPeersFirstAndNeverGrowsPastItsCap) {
  PeerLimits limits({.max_peers = 3});
  const Instant t0{};
  for (int i = 0; i < 4; ++i) limits.refused_token("x", true, t0);
  limits.take("x", t0);
  limits.take("y", t0 + 1s);
  limits.take("z", t0 + 2s);
  // Over the cap while nobody is quiet long enough: the least recently seen goes.
  limits.take("w", t0 + 3s);
  // The fourth peer takes the table over its cap of 3, and one entry is dropped within the same
  // call.
  EXPECT_EQ(limits.peers(), 3u);
  // A lockout running is kept over a peer seen later; one that ran out is not.
  PeerLimits shut({.max_peers = 2});
  // Locked out until 60 s. When "new" arrives at 2 s the table is full and this peer is the
  // oldest, yet "later" has to go instead; forgetting a lockout would let a peer end it early just
  // by having other addresses call.
  for (int i = 0; i < 5; ++i) shut.refused_token("attacker", true, t0);
  shut.take("later", t0 + 1s);
  shut.take("new", t0 + 2s);
  EXPECT_EQ(shut.take("attacker", t0 + 3s), PeerLimits::Verdict::shut_out);
  shut.take("newer", t0 + 61s);
  // Passes whether the entry was dropped at 61 s or is still there, since the lockout ended at 60
  // s.
  EXPECT_EQ(shut.take("attacker", t0 + 62s), PeerLimits::Verdict::pass);  // the lockout ran out
  EXPECT_EQ(shut.peers(), 2u);
}

}  // namespace
}  // namespace vornell
