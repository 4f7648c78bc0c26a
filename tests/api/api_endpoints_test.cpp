// The endpoints: status, delay, skip, buffer, chat-bot line, keybinds, overlay, prefs, features and
// destinations, through the real server with an in-memory credential store.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/api_fixture.h"
#include "support/log_capture.h"

namespace vornell {
namespace {

using boost::beast::http::verb;
using nlohmann::ordered_json;
using testing::ApiFixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogCapture;
using ::testing::Not;

// ordered_json keeps keys in the order the server sent them, so the ElementsAre checks on this
// list pin the order of the fields as well as their names.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// The connection is dated five seconds back so that the uptime in an answer is a known value other
// than zero.
EngineState connected_state() {
  EngineState s;
  s.is_connected = true;
  s.connected_since = Clock::now() - std::chrono::seconds(5);
  s.mode = mode::live;
  return s;
}

// ---- status, delay, skip, buffer, chat-bot line ----

TEST(ApiStatusTest, StatusObjectHasItsKeysInOrder) {
  ApiFixture f;
  for (const char* target : {"/api/status", "/api/sd/status"}) {
    auto reply = f.call(verb::get, target);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    auto status = reply.json();
    EXPECT_THAT(keys_of(status),
                ElementsAre("is_connected", "delay_ms", "packets_in", "packets_out", "status",
                            "uptime_secs", "build_progress", "target_delay_ms", "mode",
                            "measured_bitrate_bps", "protective_buffer_secs", "buffer_filled_secs",
                            "tail_remaining_ms", "grace_remaining_ms", "dump_count", "last_dump_ms",
                            "last_dump_age_ms"));
    EXPECT_EQ(status["is_connected"], false);
    EXPECT_EQ(status["uptime_secs"], 0);
    EXPECT_EQ(status["mode"], "disconnected");
    EXPECT_EQ(status["status"], "disconnected");
    // A progress of zero has to be sent as 0.0. Sent as 0 it would parse as an integer and still
    // compare equal to zero, so the type is checked on its own.
    EXPECT_TRUE(status["build_progress"].is_number_float());
  }
}

// A page names the fields it shows, so that the counters ticking every second do not make each
// answer new; the choice keeps the usual order whatever order it is named in.
TEST(ApiStatusTest, FieldsChooseWhatTheStatusAnswerHolds) {
  ApiFixture f(connected_state());
  // One request and its expected outcome. On a 200, keys lists the fields in answer order; on a
  // refusal its first entry is the whole body.
  struct Case {
    const char* query;
    int status;
    std::vector<std::string> keys;  // or the refusal's text
  };
  // The accepted cases show that a name given twice appears once, that of two fields parameters
  // the first one counts, and that another parameter beside it does no harm. The refused ones show
  // that an empty name, alone or after a trailing comma, is an error and that names are
  // case-sensitive.
  const std::vector<Case> cases = {
      {"fields=status,delay_ms", 200, {"delay_ms", "status"}},
      {"fields=uptime_secs", 200, {"uptime_secs"}},
      {"fields=mode,mode", 200, {"mode"}},
      {"unchanged=00000000&fields=dump_count&fields=mode", 200, {"dump_count"}},
      {"fields=status,uptime", 400, {"unknown status field: uptime"}},
      {"fields=", 400, {"fields must name status fields, separated by commas"}},
      {"fields=status,", 400, {"fields must name status fields, separated by commas"}},
      {"fields=Status", 400, {"unknown status field: Status"}},
  };
  for (const char* path : {"/api/status?", "/api/sd/status?"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path) + c.query);
      auto reply = f.call(verb::get, std::string(path) + c.query);
      ASSERT_EQ(reply.status, c.status);
      if (c.status == 200) {
        EXPECT_EQ(keys_of(reply.json()), c.keys);
      } else {
        EXPECT_EQ(reply.body, c.keys[0]);
      }
    }
  }
  // Checks a value, not just the key. The connection began five seconds before the fixture was
  // built, so the loop above must stay short for the count still to be 5.
  EXPECT_EQ(f.call(verb::get, "/api/status?fields=uptime_secs").json()["uptime_secs"], 5);
}

TEST(ApiStatusTest, DelayIsClampedAndLogged) {
  ApiFixture f;
  LogCapture log;
  // 400000 is over the cap of 300000, yet the request succeeds: the answer carries the clamped
  // value in both delay fields, and the log names both numbers. ElementsAre allows no further log
  // line.
  auto status = f.call(verb::post, "/api/delay", R"({"delay_ms": 400000})").json();
  EXPECT_EQ(status["delay_ms"], 300000);
  EXPECT_EQ(status["target_delay_ms"], 300000);
  EXPECT_THAT(
      log.texts(),
      ElementsAre("[vornell] Delay request 400000ms exceeds cap; clamped to 300000ms (300s).",
                  "[vornell] Delay set to 300000ms"));
}

TEST(ApiStatusTest, StreamDeckCopiesWorkWithoutTokenAndSkipNeedsNoBody) {
  ApiFixture f(connected_state());
  // The state is written directly, past the endpoints, to stand in the middle of a delay. Setting
  // the delay to zero must then undo all three fields, with progress going from 0.5 back to 0.0.
  f.app->state.write([](EngineState& s) {
    s.target_delay_ms = 30000;
    s.mode = mode::vornell;
    s.build_progress = 0.5;
  });
  // send_request is used instead of f.call so that only the listed headers go out, which here
  // means no token.
  auto zero = testing::send_request(f.port(), verb::post, "/api/sd/delay",
                                    {{"content-type", "application/json"}}, R"({"delay_ms": 0})");
  ASSERT_EQ(zero.status, 200);
  EXPECT_EQ(zero.json()["mode"], "live");
  EXPECT_EQ(zero.json()["status"], "live");
  EXPECT_EQ(zero.json()["build_progress"], 0.0);

  // Set once, before the loop: the first skip takes the delay from 30000 to 0 and the second finds
  // it already at 0. Both must answer alike.
  f.app->state.write([](EngineState& s) { s.target_delay_ms = 30000; });
  for (const char* target : {"/api/skip", "/api/sd/skip"}) {
    auto skip =
        testing::send_request(f.port(), verb::post, target, {{"x-vornell-token", f.token()}});
    ASSERT_EQ(skip.status, 200) << target;
    EXPECT_EQ(skip.json()["delay_ms"], 0);
    EXPECT_EQ(skip.json()["mode"], "live");
  }
  // Any body is ignored.
  auto with_body = testing::send_request(f.port(), verb::post, "/api/sd/skip",
                                         {{"content-type", "text/plain"}}, "not json");
  EXPECT_EQ(with_body.status, 200);
}

// The playout carries dumps out (its own tests); here the routes: bodies, bounds, the token-free
// copy, and an answer that never hangs when no output runs.
TEST(ApiStatusTest, DumpRoutesTakeAnOptionalLengthAndAnswerTheStatus) {
  ApiFixture f;
  // A body of nullopt sends none at all, which is a different case from an empty JSON object; both
  // leave the length out and both are accepted.
  struct Case {
    const char* target;
    std::optional<std::string> body;
    int status;
  };
  f.app->state.write([](EngineState& s) { s.target_delay_ms = 10000; });
  // The length may run from 1 to 60 seconds: 60 passes, 0 and 61 get 400. A value of the wrong
  // type, the string "4", gets 422 instead.
  for (const Case& c : std::vector<Case>{{"/api/dump", std::nullopt, 200},
                                         {"/api/dump", R"({"seconds": 4})", 200},
                                         {"/api/dump", R"({})", 200},
                                         {"/api/sd/dump", std::nullopt, 200},
                                         {"/api/sd/dump", R"({"seconds": 60})", 200},
                                         {"/api/dump", R"({"seconds": 0})", 400},
                                         {"/api/sd/dump", R"({"seconds": 61})", 400},
                                         {"/api/dump", R"({"seconds": "4"})", 422}}) {
    testing::Headers headers = {{"content-type", "application/json"}};
    // Only the plain route is given the token, so each 200 from the /api/sd copy also shows that
    // it needs none.
    if (std::string(c.target) == "/api/dump") headers.emplace_back("x-vornell-token", f.token());
    const auto started = Clock::now();
    auto reply = testing::send_request(f.port(), verb::post, c.target, headers, c.body);
    EXPECT_EQ(reply.status, c.status)
        << c.target << " " << c.body.value_or("(none)") << " " << reply.body;
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(1)) << "no output to wait for";
    if (c.status == 200) {
      EXPECT_EQ(reply.json()["dump_count"], 0) << "nothing held, nothing cut";
    }
  }
  EXPECT_FALSE(f.app->state.snapshot().dump_request_ms) << "no request is left behind";
  // Without the token the plain route refuses, although the same request with it was accepted
  // above.
  EXPECT_EQ(testing::send_request(f.port(), verb::post, "/api/dump").status, 401);

  // An output that runs but has not ticked when it promised to (stalled): the answer does not
  // wait for it, and the request stays for its next tick.
  f.app->state.write([](EngineState& s) {
    // The last value is a time one minute in the past, which makes this output overdue from the
    // start.
    s.dump_takers.push_back({1, 0, Clock::now() - std::chrono::minutes(1)});
  });
  auto stalled = f.call(verb::post, "/api/dump", R"({"seconds": 5})");
  EXPECT_EQ(stalled.status, 200);
  EXPECT_EQ(stalled.json()["dump_count"], 0);
  // Unlike the calls above, which left nothing, this one was made with an output registered, so
  // the request has to be found in the queue.
  const auto requests = f.app->state.snapshot().dump_requests;
  ASSERT_EQ(requests.size(), 1u);
  // The body gives seconds and the queue holds milliseconds: 5 becomes 5000.
  EXPECT_EQ(requests[0].ms, 5000u);

  auto prefs = f.call(verb::post, "/api/prefs", R"({"dump_secs": 25})").json();
  EXPECT_EQ(prefs["dump_secs"], 25);
  // The stored default length has the same bounds as the request, 1 to 60. The read at the end
  // shows that the two refused values left 25 in place.
  EXPECT_EQ(f.call(verb::post, "/api/prefs", R"({"dump_secs": 0})").status, 400);
  EXPECT_EQ(f.call(verb::post, "/api/prefs", R"({"dump_secs": 61})").status, 400);
  EXPECT_EQ(f.call(verb::get, "/api/prefs").json()["dump_secs"], 25);
}

// With no output running a dump is dropped at once: a burst of presses (a Stream Deck key held
// down) is answered without any of them occupying a server thread, and leaves nothing behind.
TEST(ApiStatusTest, ABurstOfDumpsWithNoOutputIsAnsweredAndLeavesNothing) {
  ApiFixture f;
  f.app->state.write([](EngineState& s) { s.target_delay_ms = 10000; });
  std::vector<std::future<int>> replies;
  for (int i = 0; i < 16; ++i) {
    // std::launch::async gives each request its own thread. The default policy may defer the work
    // until get(), which would send the requests one after another and make no burst.
    replies.push_back(std::async(std::launch::async, [&f] {
      return testing::send_request(f.port(), verb::post, "/api/sd/dump").status;
    }));
  }
  // get() also waits for the request to end, so the state below is read only after all sixteen
  // have been answered.
  for (auto& reply : replies) EXPECT_EQ(reply.get(), 200);
  // One snapshot serves the three checks, so they describe the same moment.
  const EngineState s = f.app->state.snapshot();
  EXPECT_TRUE(s.dump_requests.empty());
  EXPECT_FALSE(s.dump_request_ms);
  EXPECT_EQ(s.dump_count, 0u);
}

TEST(ApiStatusTest, TheGraceAfterTheTailIsShown) {
  ApiFixture f;
  // The state holds the end time and the answer holds what is left of it. Time passes before the
  // request is served, so the test accepts a range, above 0 and up to 4000, and not an exact
  // number.
  f.app->state.write(
      [](EngineState& s) { s.grace_ends_at = Clock::now() + std::chrono::seconds(4); });
  for (const char* target : {"/api/status", "/api/sd/status"}) {
    // Read as unsigned, a negative remainder would turn into a huge number and fail the upper
    // bound.
    const auto grace = f.call(verb::get, target).json()["grace_remaining_ms"].get<uint64_t>();
    EXPECT_GT(grace, 0u) << target;
    EXPECT_LE(grace, 4000u) << target;
  }
  // The end time has been reached by the time the request arrives. The answer must stop at 0 and
  // not go below it.
  f.app->state.write([](EngineState& s) { s.grace_ends_at = Clock::now(); });
  EXPECT_EQ(f.call(verb::get, "/api/sd/status").json()["grace_remaining_ms"], 0);
}

TEST(ApiStatusTest, BufferIsClampedAndRaisedToTheDelay) {
  ApiFixture f;
  // 500 is over the maximum of 300 seconds, so 300 is stored and returned; the answer also tells
  // the page what the maximum is.
  auto first = f.call(verb::post, "/api/buffer", R"({"protective_buffer_secs": 500})").json();
  EXPECT_THAT(keys_of(first), ElementsAre("protective_buffer_secs", "buffer_filled_secs",
                                          "measured_bitrate_bps", "max_buffer_secs"));
  EXPECT_EQ(first["protective_buffer_secs"], 300);
  EXPECT_EQ(first["max_buffer_secs"], 300);

  // The buffer may not be shorter than the delay it has to hold. A delay of 120000 ms is 120 s, so
  // the 10 s asked for below is raised to 120.
  f.app->state.write([](EngineState& s) { s.target_delay_ms = 120000; });
  auto raised = f.call(verb::post, "/api/buffer", R"({"protective_buffer_secs": 10})").json();
  EXPECT_EQ(raised["protective_buffer_secs"], 120);
  EXPECT_EQ(f.call(verb::get, "/api/buffer").json()["protective_buffer_secs"], 120);
  // The settings file gets the raised value, not the 10 from the request.
  EXPECT_THAT(f.settings_text(), HasSubstr("\"protective_buffer_secs\": 120"));
}

TEST(ApiStatusTest, ChatbotLine) {
  struct Case {
    bool connected;
    const char* mode;
    uint64_t delay;
    const char* line;
  };
  ApiFixture f;
  // Being disconnected wins over the mode, even with a delay of 30000 set. Live shows no number.
  // The other modes show whole seconds, cut and not rounded: 12500 ms gives 12 and 999 ms gives 0.
  for (const Case& c :
       {Case{false, mode::disconnected, 0, "Offline"}, Case{false, mode::vornell, 30000, "Offline"},
        Case{true, mode::live, 0, "Live"}, Case{true, mode::building, 12500, "Vornell 12s"},
        Case{true, mode::vornell, 999, "Vornell 0s"}}) {
    // Each case sets all three fields, so nothing carries over from the case before it in the
    // shared fixture.
    f.app->state.write([&](EngineState& s) {
      s.is_connected = c.connected;
      s.mode = c.mode;
      s.target_delay_ms = c.delay;
    });
    auto reply = f.call(verb::get, "/api/chatbot");
    EXPECT_EQ(reply.body, c.line);
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
  }
}

// ---- keybinds, overlay, prefs, features ----

class RecordingShell : public api::DesktopEffects {
 public:
  // Calls are kept as text in the order they arrive, so one ElementsAre can check which effects
  // ran, with what value and in what order.
  void set_main_always_on_top(bool on) override { calls.push_back(on ? "on_top=1" : "on_top=0"); }
  void set_autostart(bool on) override { calls.push_back(on ? "autostart=1" : "autostart=0"); }
  std::vector<std::string> calls;
};

TEST(ApiPreferencesTest, KeybindsChangeOnlyWhatIsGiven) {
  ApiFixture f;
  LogCapture log;
  // A null counts as a key left out: toggle_delay keeps its default, while toggle_delay_ms
  // changes.
  auto answer =
      f.call(verb::post, "/api/keybinds", R"({"toggle_delay_ms": 45000, "toggle_delay": null})")
          .json();
  EXPECT_THAT(keys_of(answer), ElementsAre("toggle_delay", "skip_live", "overlay_toggle",
                                           "toggle_delay_ms", "dump"));
  EXPECT_EQ(answer["toggle_delay"], "Ctrl+Shift+D");
  EXPECT_EQ(answer["toggle_delay_ms"], 45000);
  EXPECT_THAT(log.texts(), ElementsAre("[vornell] Keybinds updated: toggle=Ctrl+Shift+D, "
                                       "skip=Ctrl+Shift+L, overlay=Ctrl+Shift+O"));
  // An empty string, unlike null, is a value: it replaces the shortcut and is stored as empty.
  answer = f.call(verb::post, "/api/keybinds", R"({"skip_live": ""})").json();
  EXPECT_EQ(answer["skip_live"], "");
  EXPECT_EQ(f.call(verb::get, "/api/keybinds").json(), answer);
  // The settings file uses its own name for this field, with an hk_ prefix. The 45000 from the
  // first request must survive the second, which did not mention it.
  EXPECT_THAT(f.settings_text(), HasSubstr("\"hk_toggle_delay_ms\": 45000"));
}

TEST(ApiPreferencesTest, OverlayDefaultsApplyToKeysLeftOut) {
  ApiFixture f;
  // The text of the whole object is compared, which fixes key order, types and values at once.
  auto get = f.call(verb::get, "/api/overlay").json();
  EXPECT_EQ(get.dump(), R"({"style":"icon","bg_opacity":85,"color":"purple","show_badge":true,)"
                        R"("show_popup":false,"show_icon":true,"show_dump":false})");
  // Keys left out take the defaults of the request, not the values stored before: show_popup was
  // false in the answer above and becomes true here. The opacity of 250 is stored as given,
  // without a clamp.
  auto stored =
      f.call(verb::post, "/api/overlay", R"({"style": "badge", "bg_opacity": 250})").json();
  EXPECT_EQ(stored.dump(),
            R"({"style":"badge","bg_opacity":250,"color":"purple","show_badge":true,)"
            R"("show_popup":true,"show_icon":true,"show_dump":false})");
  EXPECT_EQ(f.call(verb::get, "/api/overlay").json(), stored);
}

TEST(ApiPreferencesTest, PrefsReachTheShellOnlyOnceItExists) {
  ApiFixture f;
  // No shell is registered yet. The preference must still be stored and answered without one.
  auto answer = f.call(verb::post, "/api/prefs", R"({"main_always_on_top": true})").json();
  EXPECT_THAT(keys_of(answer),
              ElementsAre("main_always_on_top", "keybind_overlay_action", "run_at_startup",
                          "finish_tail", "dump_secs", "lan_control", "lan_port"));
  EXPECT_EQ(answer["main_always_on_top"], true);

  RecordingShell shell;
  f.context().desktop.set(&shell);
  answer = f.call(verb::post, "/api/prefs", R"({"keybind_overlay_action": "fg_tray"})").json();
  EXPECT_EQ(answer["keybind_overlay_action"], "fg_tray");
  EXPECT_EQ(answer["main_always_on_top"], true);
  // The request named no setting that the shell applies, so the shell is left alone. The
  // always-on-top value stored earlier is not replayed to it either.
  EXPECT_THAT(shell.calls, IsEmpty());

  answer =
      f.call(verb::post, "/api/prefs", R"({"run_at_startup": true, "main_always_on_top": false})")
          .json();
  // The calls come in a fixed order, on-top first, although the body named run_at_startup first.
  EXPECT_THAT(shell.calls, ElementsAre("on_top=0", "autostart=1"));
  EXPECT_EQ(f.call(verb::get, "/api/prefs").json(), answer);
  EXPECT_THAT(f.settings_text(), HasSubstr("\"run_at_startup\": true"));
}

TEST(ApiPreferencesTest, FeaturesAreConstant) {
  ApiFixture f;
  EXPECT_EQ(f.call(verb::get, "/api/features").body, R"({"tiktok":false})");
}

// ---- destinations ----

class ApiDestinationsTest : public ::testing::Test {
 protected:
  // Returns the full list of destinations after the addition, as the endpoint answers it. The
  // check is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
  // value.
  ordered_json add(const std::string& body) {
    auto reply = f.call(verb::post, "/api/destinations", body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  }
  // The stored stream keys (the API token lives in the same store).
  std::map<std::string, std::string> stored() {
    auto all = f.credentials->snapshot();
    // rfind with position 0 can match only at the very start, so this drops the entries that do
    // not begin with "dest:". It works on a copy and leaves the store as it was.
    std::erase_if(all, [](const auto& entry) { return entry.first.rfind("dest:", 0) != 0; });
    return all;
  }

  // gtest builds a new test object for each TEST_F, so each test starts with its own server, state
  // and store.
  ApiFixture f;
};

TEST_F(ApiDestinationsTest, AddStoresTheKeyAndNeverShowsIt) {
  // Ids are made from the clock, so a fixed time makes them predictable.
  f.context().now_ms = [] { return uint64_t{1700000000000}; };
  // The id in the body is ignored; the server picks its own. enabled, input and cloaked are left
  // out and take their defaults.
  auto list = add(R"({"id": "chosen", "name": "Twitch", "platform": "twitch",
                      "url": "rtmp://live.twitch.tv/app", "key": "live_secret_1"})");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].dump(), R"({"id":"1700000000000","name":"Twitch","platform":"twitch",)"
                            R"("url":"rtmp://live.twitch.tv/app","key_set":true,"enabled":true,)"
                            R"("input":"horizontal","cloaked":false})");
  // The entry in the store is named "dest:" followed by the id, which is how the later calls find
  // the key again.
  EXPECT_EQ(stored(),
            (std::map<std::string, std::string>{{"dest:1700000000000", "live_secret_1"}}));
  EXPECT_THAT(f.settings_text(), Not(HasSubstr("live_secret_1")));
  // The engine's copy of the key is in memory.
  EXPECT_EQ(f.app->state.read([](const EngineState& s) { return s.destinations[0].key; }),
            "live_secret_1");

  list = add(R"({"name": "Kick", "platform": "kick", "url": "rtmp://k", "key": "",
                 "input": "vertical", "cloaked": true})");
  EXPECT_EQ(list[1]["key_set"], false);
  EXPECT_EQ(list[1]["input"], "vertical");
  EXPECT_EQ(list[1]["cloaked"], true);
  // An empty key makes no store entry, so the first destination's key is still the only one.
  EXPECT_EQ(stored().size(), 1u);
  // The key must be missing from both the GET answer and the answer to the addition.
  for (const auto& reply : {f.call(verb::get, "/api/destinations").body, list.dump()}) {
    EXPECT_THAT(reply, Not(HasSubstr("live_secret_1")));
  }
}

TEST_F(ApiDestinationsTest, AdditionsInOneMillisecondGetTheirOwnIdsAndKeys) {
  f.context().now_ms = [] { return uint64_t{5000}; };
  // This record takes the id that would come next after 5000, so the search for a free one has to
  // step over it.
  f.app->state.write(
      [](EngineState& s) { s.destinations.push_back(testing::destination("5001", "old")); });
  add(R"({"name": "a", "platform": "p", "url": "rtmp://u", "key": "key_a"})");
  add(R"({"name": "b", "platform": "p", "url": "rtmp://u", "key": "key_b"})");
  auto list = add(R"({"name": "c", "platform": "p", "url": "rtmp://u", "key": "key_c"})");
  std::vector<std::string> ids;
  for (const auto& d : list) ids.push_back(d["id"]);
  // The list keeps the order of insertion. The first addition gets 5000; the second finds 5000 and
  // 5001 taken and gets 5002; the third gets 5003.
  EXPECT_THAT(ids, ElementsAre("5001", "5000", "5002", "5003"));
  EXPECT_EQ(stored(), (std::map<std::string, std::string>{
                          {"dest:5000", "key_a"}, {"dest:5002", "key_b"}, {"dest:5003", "key_c"}}));
}

TEST_F(ApiDestinationsTest, ConcurrentAdditionsNeverShareAnId) {
  // All the calls see the same time, so the clock cannot tell them apart and only the choice of a
  // free id can.
  f.context().now_ms = [] { return uint64_t{9000}; };
  std::vector<std::future<int>> calls;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop moves on while the request is still being built on
    // the other thread.
    calls.push_back(std::async(std::launch::async, [&, i] {
      return f
          .call(
              verb::post, "/api/destinations",
              R"({"name": "n", "platform": "p", "url": "rtmp://u", "key": "k)" + std::to_string(i) + "\"}")
          .status;
    }));
  }
  for (auto& c : calls) EXPECT_EQ(c.get(), 200);
  auto list = f.call(verb::get, "/api/destinations").json();
  std::set<std::string> ids;
  for (const auto& d : list) ids.insert(d["id"].get<std::string>());
  EXPECT_EQ(ids.size(), 8u);
  // Two additions with one id would have written to the same entry, leaving fewer than eight keys.
  EXPECT_EQ(stored().size(), 8u);
}

TEST_F(ApiDestinationsTest, AUrlThatIsNoRtmpAddressIsRefusedAndChangesNothing) {
  f.context().now_ms = [] { return uint64_t{1000}; };
  add(R"({"name": "a", "platform": "custom", "url": "rtmp://a/app", "key": "first"})");
  const std::string before = f.settings_text();
  // A path, a file URL, text that looks like a command-line option, the right scheme with nothing
  // after it, and a pipe.
  for (const char* url : {"/tmp/stream.flv", "file:/tmp/x.flv", "-y", "rtmp://", "pipe:1"}) {
    SCOPED_TRACE(url);
    // The same fields go to both the add and the update route, so one bad address is tried on
    // each.
    const std::string fields = std::string(R"("name": "b", "platform": "custom", "url": ")") +
                               url + R"(", "key": "other")";
    auto added = f.call(verb::post, "/api/destinations", "{" + fields + "}");
    EXPECT_EQ(added.status, 422);
    EXPECT_THAT(added.body, HasSubstr("The server URL must"));
    auto updated = f.call(verb::put, "/api/destinations/update", R"({"id": "1000", )" + fields + "}");
    EXPECT_EQ(updated.status, 422);
  }
  // Equal text means that no refused request wrote anything to the settings. The store check below
  // shows that the key "other" did not get there either.
  EXPECT_EQ(f.settings_text(), before);
  EXPECT_EQ(stored(), (std::map<std::string, std::string>{{"dest:1000", "first"}}));
  // Ghost Window destinations keep their placeholder address: they never start a pusher.
  add(R"({"name": "g", "platform": "ghost_window", "url": "local://ghost-window", "key": ""})");
  // The scheme is matched without regard to case, rtmps is accepted as well as rtmp, and a port is
  // allowed. add() checks for the 200.
  add(R"({"name": "c", "platform": "custom", "url": "RTMPS://live.example:443/app", "key": ""})");
}

TEST_F(ApiDestinationsTest, UpdateKeepsOrReplacesTheKey) {
  f.context().now_ms = [] { return uint64_t{1000}; };
  add(R"({"name": "a", "platform": "twitch", "url": "rtmp://a", "key": "first", "cloaked": true})");
  // Switched off first, to show that an update leaves the switch where it was.
  f.call(verb::post, "/api/destinations/toggle", R"({"id": "1000", "enabled": false})");

  // An empty key means that the stored one is kept; the page cannot send it back because it was
  // never shown it.
  auto list =
      f.call(verb::put, "/api/destinations/update",
             R"({"id": "1000", "name": "b", "platform": "custom", "url": "rtmp://b", "key": ""})")
          .json();
  // enabled stays false, as the update does not touch it. cloaked was true and is now false: left
  // out of an update, it goes back to its default.
  EXPECT_EQ(list[0].dump(),
            R"({"id":"1000","name":"b","platform":"custom","url":"rtmp://b",)"
            R"("key_set":true,"enabled":false,"input":"horizontal","cloaked":false})");
  // operator[] on the returned copy gives an empty string for a missing entry, so a lost key shows
  // up as a failed comparison.
  EXPECT_EQ(stored()["dest:1000"], "first");

  f.call(
      verb::put, "/api/destinations/update",
      R"({"id": "1000", "name": "b", "platform": "custom", "url": "rtmp://b", "key": "second"})");
  // The new key has to reach both places: the store, and the copy the engine holds in memory.
  EXPECT_EQ(stored()["dest:1000"], "second");
  EXPECT_EQ(f.app->state.read([](const EngineState& s) { return s.destinations[0].key; }),
            "second");

  // An unknown id: the key is stored all the same, no record appears.
  list = f.call(verb::put, "/api/destinations/update",
                R"({"id": "777", "name": "x", "platform": "x", "url": "rtmp://x", "key": "orphan"})")
             .json();
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(stored()["dest:777"], "orphan");
}

TEST_F(ApiDestinationsTest, ToggleAndDelete) {
  f.app->state.write([](EngineState& s) {
    // Two records share the id "1" on purpose, because toggle and delete treat them differently.
    s.destinations = {testing::destination("1", "a"), testing::destination("2", "b"),
                      testing::destination("1", "a again")};
  });
  f.credentials->entries["dest:1"] = "k1";
  LogCapture log;
  auto list =
      f.call(verb::post, "/api/destinations/toggle", R"({"id": "1", "enabled": false})").json();
  EXPECT_EQ(list[0]["enabled"], false);
  EXPECT_EQ(list[2]["enabled"], true);  // only the first match
  // An id that matches nothing is no error: the answer is the unchanged list.
  auto unchanged =
      f.call(verb::post, "/api/destinations/toggle", R"({"id": "9", "enabled": false})");
  EXPECT_EQ(unchanged.json(), list);

  list = f.call(verb::delete_, "/api/destinations/delete", R"({"id": "1"})").json();
  // Delete removes both records with the id, where toggle changed only the first, and the stored
  // key goes with them.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "2");
  EXPECT_TRUE(stored().empty());
  // "2" never had a key: deleting it logs nothing.
  list = f.call(verb::delete_, "/api/destinations/delete", R"({"id": "2"})").json();
  EXPECT_TRUE(list.empty());
  EXPECT_THAT(log.texts(), IsEmpty());
  EXPECT_THAT(f.settings_text(), HasSubstr("\"destinations\": []"));
}

TEST_F(ApiDestinationsTest, RevealAnswersAndLogs) {
  f.app->state.write([](EngineState& s) {
    // "1" has a key in the engine's memory but none in the store; "2" is the other way round.
    s.destinations = {testing::destination("1", "", "in memory only"), testing::destination("2")};
  });
  f.credentials->entries["dest:2"] = "stored key";
  LogCapture log;
  auto reveal = [&](const char* id) {
    return f.call(verb::post, "/api/destinations/reveal", std::string(R"({"id": ")") + id + "\"}")
        .body;
  };
  EXPECT_EQ(reveal("2"), R"({"key":"stored key","found":true})");
  // Reveal reads the store and not the engine's copy, so "1" counts as not found although a key is
  // in memory.
  EXPECT_EQ(reveal("1"), R"({"key":"","found":false})");
  EXPECT_EQ(reveal("9"), R"({"key":"","found":false})");
  f.credentials->fail_reads = "read credential: locked";
  // A failed read gives the same body as a missing key or an unknown id. Only the log tells the
  // three apart.
  EXPECT_EQ(reveal("2"), R"({"key":"","found":false})");
  auto lines = log.lines();
  // Four calls but three lines: the successful reveal logs nothing.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "[vornell] reveal_key: no key stored for id=1");
  // A destination without a key is an ordinary case and goes to the normal stream; the unknown id
  // and the failed read go to the error stream.
  EXPECT_EQ(lines[0].stream, LogStream::out);
  EXPECT_EQ(lines[1].text, "[vornell] reveal_key: unknown destination id=9");
  EXPECT_EQ(lines[1].stream, LogStream::err);
  EXPECT_EQ(lines[2].text,
            "[vornell] reveal_key: keystore read failed for id=2: read credential: locked");
  EXPECT_EQ(lines[2].stream, LogStream::err);
}

TEST_F(ApiDestinationsTest, RevealReportsAStoredKeyThatIsNotUtf8) {
  f.app->state.write([](EngineState& s) { s.destinations = {testing::destination("1")}; });
  LogCapture log;
  // Never shown with its bad bytes replaced: that would be another key, shown as the stored one.
  for (const std::string stored : {"live_\xff\xfe", "live_\xc3", "live_\xed\xa0\x80"}) {
    // The three keys are broken in different ways: bytes that do not occur in UTF-8, a two-byte
    // sequence cut after its first byte, and an encoded surrogate. PrintToString escapes them so
    // that the trace stays readable.
    SCOPED_TRACE(::testing::PrintToString(stored));
    f.credentials->entries["dest:1"] = stored;
    // Cleared in each round, so the exact match below sees only this round's line.
    log.clear();
    auto reply = f.call(verb::post, "/api/destinations/reveal", R"({"id": "1"})");
    // This is an error and not found=false: a key does exist, and the user has to be told to enter
    // it again.
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.body,
              "the stored stream key is not valid UTF-8 text and cannot be shown; enter it again");
    EXPECT_THAT(log.texts(),
                ElementsAre("[vornell] reveal_key: stored key for id=1 is not valid UTF-8"));
  }
}

TEST_F(ApiDestinationsTest, StoreFailuresAreReportedAndChangeNothing) {
  f.app->state.write([](EngineState& s) { s.destinations = {testing::destination("1", "a")}; });
  f.credentials->entries["dest:1"] = "old";
  // Only writes fail at first. Reads still work, so the list can be fetched to show that nothing
  // changed.
  f.credentials->fail_writes = "write credential: the keyring is locked";
  LogCapture log;

  auto add = f.call(verb::post, "/api/destinations",
                    R"({"name": "n", "platform": "p", "url": "rtmp://u", "key": "new"})");
  EXPECT_EQ(add.status, 500);
  EXPECT_EQ(add.body, "keystore put_key failed: write credential: the keyring is locked");
  auto update =
      f.call(verb::put, "/api/destinations/update",
             R"({"id": "1", "name": "changed", "platform": "p", "url": "rtmp://u", "key": "new"})");
  EXPECT_EQ(update.status, 500);
  EXPECT_EQ(update.body,
            "keystore put_key failed during update: write credential: the keyring is locked");
  auto list = f.call(verb::get, "/api/destinations").json();
  ASSERT_EQ(list.size(), 1u);
  // The name is still "a", so a key that cannot be stored also stops the other fields of the
  // update from being applied.
  EXPECT_EQ(list[0]["name"], "a");
  EXPECT_EQ(stored()["dest:1"], "old");

  // A failed delete of the key does not stop the deletion of the record.
  f.credentials->fail_removes = "delete credential: no";
  EXPECT_TRUE(f.call(verb::delete_, "/api/destinations/delete", R"({"id": "1"})").json().empty());

  // A store that cannot be read shows every key as not set.
  f.app->state.write([](EngineState& s) { s.destinations = {testing::destination("1")}; });
  f.credentials->fail_reads = "read credential: no";
  EXPECT_EQ(f.call(verb::get, "/api/destinations").json()[0]["key_set"], false);

  auto lines = log.lines();
  // One line each for the failed add, update and delete. The failed read behind the last GET adds
  // none.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text,
            "[vornell] keystore put_key failed: write credential: the keyring is locked");
  EXPECT_EQ(
      lines[1].text,
      "[vornell] keystore put_key failed during update: write credential: the keyring is locked");
  EXPECT_EQ(lines[2].text,
            "[vornell] keystore delete_key failed (continuing anyway): delete credential: no");
  for (const auto& line : lines) EXPECT_EQ(line.stream, LogStream::err);
}

// The secret store may wait on an unlock prompt; the playout needs the EngineState lock every 2 ms.
// Every store call of every destination endpoint must find the lock free.
TEST_F(ApiDestinationsTest, NoStoreCallHoldsTheStateLock) {
  // Atomic because the hook may run on the server's threads while the test thread reads the
  // totals.
  std::atomic<int> calls{0}, blocked{0};
  // The hook runs inside the store calls, at the moment when a lock held by the endpoint would
  // matter.
  f.credentials->on_call = [&] {
    ++calls;
    // The write is tried from another thread, as the playout would do it. It can finish only if
    // the endpoint that made the store call does not hold the lock.
    auto writer = std::async(std::launch::async, [&] { f.app->state.write([](EngineState&) {}); });
    if (writer.wait_for(std::chrono::seconds(2)) != std::future_status::ready) ++blocked;
  };
  // This makes the new destination's id "1", which the requests below rely on.
  f.context().now_ms = [] { return uint64_t{1}; };
  add(R"({"name": "a", "platform": "p", "url": "rtmp://u", "key": "k"})");
  f.call(verb::get, "/api/destinations");
  f.call(verb::put, "/api/destinations/update",
         R"({"id": "1", "name": "b", "platform": "p", "url": "rtmp://u", "key": "k2"})");
  f.call(verb::post, "/api/destinations/toggle", R"({"id": "1", "enabled": false})");
  f.call(verb::post, "/api/destinations/reveal", R"({"id": "1"})");
  f.call(verb::delete_, "/api/destinations/delete", R"({"id": "1"})");
  // The hook refers to the two local counters, while the store belongs to the fixture and outlives
  // them, so it is taken out before the test body ends.
  f.credentials->on_call = nullptr;
  // Without this lower bound the test would also pass if the hook had not run at all.
  EXPECT_GE(calls.load(), 8);
  EXPECT_EQ(blocked.load(), 0);
}

}  // namespace
}  // namespace vornell
