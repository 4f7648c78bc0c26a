// Who gets through: the Host check, the two cross-origin layers, TokenGate with the API token and
// the read-only overlay token, method dispatch and the page archive, against the real server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "chatbot/chatbot_identity.h"
#include "pages/page_archive.h"
#include "support/api_fixture.h"
#include "support/log_capture.h"

namespace vornell {
namespace {

using boost::beast::http::verb;
using testing::ApiFixture;
using testing::Headers;
using testing::send_request;

// What the request loop puts in the x-vornell-token header; `none` sends no such header. Rows that
// test a query token use `none` and put the placeholder in the target, so that only one way in is
// tried at a time.
enum class Token { none, api, overlay, wrong };

// One request and the answer expected for it. The loop turns `header` and `extra` into request
// headers and sends a body by method alone, so a row cannot choose its own body.
struct AccessCase {
  const char* name;
  verb method;
  std::string target;  // "{api}" / "{overlay}" are replaced by the tokens
  Token header;
  Headers extra;
  int status;
  // Unset means the body is not compared, while "" means it must be empty. Any other text also
  // makes the loop expect the plain-text content type.
  std::optional<std::string> body;
  // Unset skips the check, which is not the same as "-": that one demands that the header is
  // absent.
  std::optional<std::string> allow_origin;  // "-" for none
};

// Replaces every occurrence of both placeholders. The search starts again from the beginning after
// each replacement, so a token that contained its own placeholder would keep this loop running for
// ever.
std::string fill(std::string text, const std::string& api, const std::string& overlay) {
  for (auto [placeholder, value] : {std::pair{"{api}", api}, std::pair{"{overlay}", overlay}}) {
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder)) {
      text.replace(at, std::string(placeholder).size(), value);
    }
  }
  return text;
}

// GoogleTest builds a new object of this class for each TEST_F, so every test gets its own
// ApiFixture, and a delay set in one test is not seen by the next.
class ApiAccessTest : public ::testing::Test {
 protected:
  ApiFixture f;
};

// Sends every row to the same fixture in table order, so rows that skip, dump or set the delay act
// on state the later rows share. The rows therefore look at status, body and headers, not at the
// state; the tests further down check that refusals leave it alone. Many rows come in pairs that
// differ in one thing, such as the content type, so that a changed result points to the rule
// behind it.
TEST_F(ApiAccessTest, TokenOriginAndMethodMatrix) {
  const std::string api = f.token();
  const std::string overlay = f.overlay_token();
  // The token with its letters in upper case, for the row that expects 401. That row needs a token
  // with at least one lower-case letter; otherwise this copy would equal the token and be let in.
  std::string upper = api;
  // toupper is undefined for negative values other than EOF, and plain char may be signed, hence
  // the cast to unsigned char first.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Holds the port of this fixture, so the server's own origin has to be built at run time and
  // cannot be a constant in the table.
  const std::string own = "http://127.0.0.1:" + std::to_string(f.port());
  const char* refused = "missing or invalid api token";
  // Room for the percent sign, two hex digits and the terminator. A token starting with "a" would
  // get "%61" as its first piece.
  char escaped[4];
  std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned>(api[0]));
  // Decoding this would give back the valid token, so the 401 expected for it shows that the query
  // is compared as it was sent.
  const std::string percent_first = escaped + api.substr(1);

  // Each row gives name, method, target, header token, extra headers, status, body and allowed
  // origin, in that order. An empty pair of braces means no extra headers in the fifth place and
  // "not checked" in the last two. A row that leaves the body unchecked still checks the status,
  // so a 200 with changing content such as the status JSON can be listed without pinning its text.
  const std::vector<AccessCase> cases = {
      // TokenGate: header, query, and what does not count.
      {"no token", verb::get, "/api/status", Token::none, {}, 401, refused, {}},
      {"header token", verb::get, "/api/status", Token::api, {}, 200, {}, {}},
      {"header name in any case",
       verb::get,
       "/api/status",
       Token::none,
       {{"X-Vornell-TOKEN", api}},
       200,
       {},
       {}},
      {"query token", verb::get, "/api/status?token={api}", Token::none, {}, 200, {}, {}},
      {"query token not first piece",
       verb::get,
       "/api/status?a=1&token={api}",
       Token::none,
       {},
       200,
       {},
       {}},
      {"only the first token= piece counts",
       verb::get,
       "/api/status?token=x&token={api}",
       Token::none,
       {},
       401,
       refused,
       {}},
      {"valid header wins over wrong query",
       verb::get,
       "/api/status?token=x",
       Token::api,
       {},
       200,
       {},
       {}},
      {"letter case of the token counts",
       verb::get,
       "/api/status",
       Token::none,
       {{"x-vornell-token", upper}},
       401,
       refused,
       {}},
      {"one character longer",
       verb::get,
       "/api/status",
       Token::none,
       {{"x-vornell-token", api + "0"}},
       401,
       refused,
       {}},
      {"percent-encoded query is not decoded",
       verb::get,
       "/api/status?token=" + percent_first,
       Token::none,
       {},
       401,
       refused,
       {}},
      {"wrong header", verb::get, "/api/status", Token::wrong, {}, 401, refused, {}},
      {"no token on the plug-in download",
       verb::get,
       "/downloads/vornell.streamDeckPlugin",
       Token::none,
       {},
       401,
       refused,
       {}},
      // 401 comes before 405; 405 with a token.
      {"wrong method without token", verb::get, "/api/delay", Token::none, {}, 401, refused, {}},
      {"wrong method with token", verb::get, "/api/delay", Token::api, {}, 405, "", {}},
      {"PUT on a GET/POST path", verb::put, "/api/prefs", Token::api, {}, 405, "", {}},
      {"HEAD of a GET route", verb::head, "/api/features", Token::api, {}, 200, "", {}},
      // The overlay token: only the overlay page's reads.
      {"overlay token reads status", verb::get, "/api/status", Token::overlay, {}, 200, {}, {}},
      {"overlay token reads overlay look",
       verb::get,
       "/api/overlay?token={overlay}",
       Token::none,
       {},
       200,
       {},
       {}},
      {"overlay token reads chatbot line",
       verb::get,
       "/api/chatbot",
       Token::overlay,
       {},
       200,
       "Offline",
       {}},
      {"overlay token cannot change the overlay",
       verb::post,
       "/api/overlay",
       Token::overlay,
       {{"content-type", "application/json"}},
       401,
       refused,
       {}},
      {"overlay token cannot list destinations",
       verb::get,
       "/api/destinations",
       Token::overlay,
       {},
       401,
       refused,
       {}},
      {"overlay token cannot reveal keys",
       verb::post,
       "/api/destinations/reveal?token={overlay}",
       Token::none,
       {{"content-type", "application/json"}},
       401,
       refused,
       {}},
      {"overlay token cannot set the delay",
       verb::post,
       "/api/delay",
       Token::overlay,
       {{"content-type", "application/json"}},
       401,
       refused,
       {}},
      {"overlay token cannot read keybinds",
       verb::get,
       "/api/keybinds",
       Token::overlay,
       {},
       401,
       refused,
       {}},
      // Paths outside the route table: the page archive, no token.
      {"unrouted api path", verb::get, "/api/vertical", Token::api, {}, 404, "Not Found", {}},
      {"unrouted api path without token",
       verb::post,
       "/api/destinations/cloak",
       Token::none,
       {},
       404,
       "Not Found",
       {}},
      {"buffer has no Stream Deck copy",
       verb::get,
       "/api/sd/buffer",
       Token::none,
       {},
       404,
       "Not Found",
       {}},
      // Stream Deck routes: no token, "*" for every origin, but no foreign web origin.
      {"stream deck status", verb::get, "/api/sd/status", Token::none, {}, 200, {}, "*"},
      {"stream deck wrong method", verb::get, "/api/sd/skip", Token::none, {}, 405, "", "*"},
      {"stream deck skip from a foreign site",
       verb::post,
       "/api/sd/skip",
       Token::none,
       {{"origin", "https://evil.example"}},
       403,
       "origin not allowed",
       "*"},
      {"scheme compared without case",
       verb::get,
       "/api/sd/status",
       Token::none,
       {{"origin", "HTTP://evil.example"}},
       403,
       "origin not allowed",
       "*"},
      {"stream deck from our own page",
       verb::post,
       "/api/sd/skip",
       Token::none,
       {{"origin", own}},
       200,
       {},
       "*"},
      {"stream deck from the webview",
       verb::get,
       "/api/sd/status",
       Token::none,
       {{"origin", "https://vornell.localhost"}},
       200,
       {},
       "*"},
      {"stream deck from the custom scheme",
       verb::get,
       "/api/sd/status",
       Token::none,
       {{"origin", "vornell://localhost"}},
       200,
       {},
       "*"},
      // An opaque origin (a sandboxed frame, a no-referrer form, a plug-in's file) may read; it
      // may change something only with a JSON body, which a browser never sends unasked.
      {"stream deck read from an opaque origin",
       verb::get,
       "/api/sd/status",
       Token::none,
       {{"origin", "null"}},
       200,
       {},
       "*"},
      {"stream deck skip from an opaque origin as a form",
       verb::post,
       "/api/sd/skip",
       Token::none,
       {{"origin", "null"}, {"content-type", "application/x-www-form-urlencoded"}},
       403,
       "origin not allowed",
       "*"},
      {"stream deck delay from an opaque origin as text",
       verb::post,
       "/api/sd/delay",
       Token::none,
       {{"origin", "null"}, {"content-type", "text/plain"}},
       403,
       "origin not allowed",
       "*"},
      {"stream deck skip from an opaque origin with JSON (an HTML plug-in)",
       verb::post,
       "/api/sd/skip",
       Token::none,
       {{"origin", "null"}, {"content-type", "application/json"}},
       200,
       {},
       "*"},
      {"stream deck skip from another opaque scheme as a form",
       verb::post,
       "/api/sd/skip",
       Token::none,
       {{"origin", "file://"}},
       403,
       "origin not allowed",
       "*"},
      {"stream deck skip without an origin (Node plug-in, Companion, scripts)",
       verb::post,
       "/api/sd/skip",
       Token::none,
       {},
       200,
       {},
       "*"},
      {"stream deck dump from our own page",
       verb::post,
       "/api/sd/dump",
       Token::none,
       {{"origin", own}, {"content-type", "application/json"}},
       200,
       {},
       "*"},
      {"stream deck from localhost on another port",
       verb::get,
       "/api/sd/status",
       Token::none,
       {{"origin", "http://localhost:8080"}},
       403,
       "origin not allowed",
       "*"},
      // The allow-list layer echoes listed origins only; others are still served.
      {"listed origin echoed",
       verb::get,
       "/api/status",
       Token::api,
       {{"origin", "http://vornell.localhost"}},
       200,
       {},
       "http://vornell.localhost"},
      {"null origin echoed", verb::get, "/", Token::none, {{"origin", "null"}}, 200, {}, "null"},
      {"foreign origin not echoed",
       verb::get,
       "/api/status",
       Token::api,
       {{"origin", "https://evil.example"}},
       200,
       {},
       "-"},
      {"own origin echoed on a refusal",
       verb::get,
       "/api/status",
       Token::none,
       {{"origin", own}},
       401,
       refused,
       own},
      // Preflights: answered by the layer, whatever the token.
      {"preflight of a guarded route",
       verb::options,
       "/api/delay",
       Token::none,
       {{"origin", "http://vornell.localhost"},
        {"access-control-request-method", "POST"},
        {"access-control-request-headers", "content-type,x-vornell-token"}},
       200,
       "",
       "http://vornell.localhost"},
      // A Stream Deck preflight names only our own pages: a browser then never sends a JSON
      // change from any other page, an opaque origin included.
      {"stream deck preflight from a foreign site",
       verb::options,
       "/api/sd/delay",
       Token::none,
       {{"origin", "https://evil.example"}, {"access-control-request-method", "POST"}},
       200,
       "",
       "-"},
      {"stream deck preflight from an opaque origin",
       verb::options,
       "/api/sd/skip",
       Token::none,
       {{"origin", "null"},
        {"access-control-request-method", "POST"},
        {"access-control-request-headers", "content-type"}},
       200,
       "",
       "-"},
      {"stream deck preflight from the webview",
       verb::options,
       "/api/sd/delay",
       Token::none,
       {{"origin", "vornell://localhost"}, {"access-control-request-method", "POST"}},
       200,
       "",
       "*"},
      {"stream deck preflight from our own page",
       verb::options,
       "/api/sd/dump",
       Token::none,
       {{"origin", own}, {"access-control-request-method", "POST"}},
       200,
       "",
       "*"},
      {"preflight of an unknown path", verb::options, "/nothing", Token::none, {}, 200, "", "-"},
      // DNS rebinding: the Host must name this server.
      {"foreign host",
       verb::get,
       "/",
       Token::none,
       {{"host", "evil.example:" + std::to_string(f.port())}},
       403,
       "host not allowed",
       "-"},
      {"foreign host on a stream deck route",
       verb::post,
       "/api/sd/skip",
       Token::none,
       {{"host", "rebind.example"}},
       403,
       "host not allowed",
       "-"},
      {"foreign host with token",
       verb::get,
       "/api/status",
       Token::api,
       {{"host", "evil.example:" + std::to_string(f.port())}},
       403,
       "host not allowed",
       "-"},
      {"foreign host preflight",
       verb::options,
       "/api/delay",
       Token::none,
       {{"host", "evil.example"}},
       403,
       "host not allowed",
       "-"},
      {"our port on another name",
       verb::get,
       "/",
       Token::none,
       {{"host", "127.0.0.2:" + std::to_string(f.port())}},
       403,
       "host not allowed",
       "-"},
      {"loopback on another port",
       verb::get,
       "/",
       Token::none,
       {{"host", "127.0.0.1:" + std::to_string(f.port() + 1)}},
       403,
       "host not allowed",
       "-"},
      {"no host header", verb::get, "/", Token::none, {{"host", ""}}, 403, "host not allowed", "-"},
      {"localhost by name",
       verb::get,
       "/api/status",
       Token::api,
       {{"host", "localhost:" + std::to_string(f.port())}},
       200,
       {},
       {}},
  };

  for (const auto& c : cases) {
    // The checks below are EXPECTs, so the loop goes on after a failure; the trace adds the row's
    // name to each message, without which it could not be told which request failed.
    SCOPED_TRACE(c.name);
    Headers headers;
    if (c.header == Token::api) headers.emplace_back("x-vornell-token", api);
    if (c.header == Token::overlay) headers.emplace_back("x-vornell-token", overlay);
    // Not empty, so the row tests a token that does not match and not a missing one.
    if (c.header == Token::wrong) headers.emplace_back("x-vornell-token", std::string(64, 'a'));
    // Added after the token header, so a row may combine both: the foreign host row sends a valid
    // token along with its own Host and must still get 403.
    for (const auto& h : c.extra) headers.push_back(h);
    std::optional<std::string> body;
    // Every POST and PUT carries the same JSON text, whatever content type the row names. The skip
    // from a null origin is therefore refused as a form and accepted as JSON with identical
    // bodies: the header alone makes the difference.
    if (c.method == verb::post || c.method == verb::put) body = "{}";
    // The placeholders are filled in only here, so the table can name the tokens without building
    // each target by hand.
    auto reply = send_request(f.port(), c.method, fill(c.target, api, overlay), headers, body);
    EXPECT_EQ(reply.status, c.status);
    if (c.body) {
      EXPECT_EQ(reply.body, *c.body);
    }
    // The non-empty bodies in the table are short messages such as "Not Found" or "Offline", all
    // expected as plain text. Listing a JSON body in a row would fail here.
    if (c.body && !c.body->empty()) {
      EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    }
    if (c.allow_origin) {
      // reply.header gives an optional, so "-" is turned into nullopt: the header must be missing,
      // not just empty. Any other value must match in full.
      EXPECT_EQ(reply.header("access-control-allow-origin"),
                *c.allow_origin == "-" ? std::nullopt : c.allow_origin);
    }
  }
}

// Compares the two kinds of preflight answer. A guarded route lists its methods and headers and
// echoes the calling origin; a Stream Deck route allows fewer methods, any header and "*". The
// lists are compared as whole strings, so their order and the missing spaces count as well.
TEST_F(ApiAccessTest, PreflightsCarryTheLayersMethodsAndHeaders) {
  auto guarded = send_request(f.port(), verb::options, "/api/destinations",
                              {{"origin", "vornell://localhost"}});
  EXPECT_EQ(guarded.header("access-control-allow-methods"), "GET,POST,PUT,DELETE");
  EXPECT_EQ(guarded.header("access-control-allow-headers"), "content-type,x-vornell-token");
  EXPECT_EQ(guarded.header("access-control-allow-origin"), "vornell://localhost");

  // Sent without an Origin header, and "*" is still expected. With an Origin, the matrix expects
  // "*" for our own pages only and no such header for foreign or null origins.
  auto deck = send_request(f.port(), verb::options, "/api/sd/status");
  EXPECT_EQ(deck.header("access-control-allow-methods"), "GET,POST");
  EXPECT_EQ(deck.header("access-control-allow-headers"), "*");
  EXPECT_EQ(deck.header("access-control-allow-origin"), "*");
}

// Tries the delay by two routes that refuse for different reasons, the origin on one and the
// missing token on the other, then looks at the state and the log once for both.
TEST_F(ApiAccessTest, RefusalsChangeNothingAndLogNothing) {
  // Set up before the first request, so that lines logged while refusing would be caught.
  testing::LogCapture log;
  // Written straight to the state, not through the API under test. The value differs from the 0
  // both requests ask for, so a request that slipped through would show.
  f.app->state.write([](EngineState& s) { s.target_delay_ms = 30000; });
  auto foreign =
      send_request(f.port(), verb::post, "/api/sd/delay",
                   {{"origin", "https://evil.example"}, {"content-type", "application/json"}},
                   R"({"delay_ms": 0})");
  EXPECT_EQ(foreign.status, 403);
  auto no_token = send_request(f.port(), verb::post, "/api/delay",
                               {{"content-type", "application/json"}}, R"({"delay_ms": 0})");
  EXPECT_EQ(no_token.status, 401);
  // One read is enough for both requests, as nothing in between puts the delay back: had either
  // one worked, it would now be 0.
  EXPECT_EQ(f.app->state.read([](const EngineState& s) { return s.target_delay_ms; }), 30000u);
  EXPECT_THAT(log.texts(), ::testing::IsEmpty());
}

// The matrix always sends a body with its POSTs; this covers skip and dump with neither body nor
// content type from a null origin. Both must be refused and the delay must stay at 30000.
TEST_F(ApiAccessTest, BodilessSkipAndDumpFromAnOpaqueOriginChangeNothing) {
  f.app->state.write([](EngineState& s) { s.target_delay_ms = 30000; });
  for (const char* path : {"/api/sd/skip", "/api/sd/dump"}) {
    SCOPED_TRACE(path);
    auto reply = send_request(f.port(), verb::post, path, {{"origin", "null"}}, std::nullopt);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, "origin not allowed");
  }
  EXPECT_EQ(f.app->state.read([](const EngineState& s) { return s.target_delay_ms; }), 30000u);
  // The counterpart: the same null origin with a JSON content type is accepted and moves the delay
  // to 10000. This shows that the delay can be changed from such an origin at all, so the
  // unchanged value above comes from the refusals.
  auto plugin = send_request(f.port(), verb::post, "/api/sd/delay",
                             {{"origin", "null"}, {"content-type", "application/json"}},
                             R"({"delay_ms": 10000})");
  EXPECT_EQ(plugin.status, 200);
  EXPECT_EQ(f.app->state.read([](const EngineState& s) { return s.target_delay_ms; }), 10000u);
}

TEST_F(ApiAccessTest, OnlyOurOwnPagesMayFrameThePages) {
  // Compared as one string, so a further origin or another order fails the test. The two loopback
  // entries carry this fixture's port and are built at run time, while the vornell.localhost ones
  // have none.
  const std::string policy =
      "frame-ancestors 'self' http://vornell.localhost https://vornell.localhost "
      "vornell://localhost http://localhost:" +
      std::to_string(f.port()) + " http://127.0.0.1:" + std::to_string(f.port());
  // No token is sent, and the list goes beyond the pages: an image and a name the archive does not
  // hold must carry the policy too.
  for (const char* path :
       {"/", "/index.html", "/settings.html", "/overlay.html", "/vornell-logo.png", "/nothing"}) {
    SCOPED_TRACE(path);
    auto reply = send_request(f.port(), verb::get, path, {}, std::nullopt);
    EXPECT_EQ(reply.header("content-security-policy"), policy);
  }
}

TEST_F(ApiAccessTest, HeadAnswersHeadersWithoutBody) {
  // The GET supplies the expected length, so the test relies on the status text being equally long
  // in both requests.
  auto get = f.call(verb::get, "/api/status");
  auto head = send_request(f.port(), verb::head, "/api/status", {{"x-vornell-token", f.token()}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // Although the body is empty, the length must be the one GET would send: a status of 250 bytes
  // gives "250" here, not "0".
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.header("content-type"), "application/json");
}

// The matrix covers the refusal of this path without a token; here the request gets through. The
// file itself is not served from here: the answer is a temporary redirect with an empty body, and
// the name in the new location differs from the one asked for.
TEST_F(ApiAccessTest, PluginDownloadRedirectsToTheServiceBase) {
  auto reply = f.call(verb::get, "/downloads/vornell.streamDeckPlugin");
  EXPECT_EQ(reply.status, 307);
  EXPECT_EQ(reply.header("location"),
            std::string(kServiceBase) + "/dl/com.vornell.streamDeckPlugin");
  EXPECT_EQ(reply.body, "");
}

// Sends three requests in one go over a single connection and counts the answers. A server that
// closed after the first, or dropped what it had already read of the next, would give fewer than
// three.
TEST_F(ApiAccessTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::string request =
      "GET /api/sd/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(f.port()) + "\r\n\r\n";
  std::string last = request;
  // The request ends in two line breaks, the second being the blank line that closes the headers.
  // Inserting two characters before the end puts the new header in front of that blank line. Only
  // the last request asks to close, since HTTP/1.1 keeps the connection open by default.
  last.insert(last.size() - 2, "Connection: close\r\n");
  std::string answers = testing::send_raw(f.port(), request + request + last);
  size_t count = 0;
  // Counts status lines; each search starts one character after the last hit, or it would find the
  // same one for ever.
  for (auto at = answers.find("HTTP/1.1 200 OK"); at != std::string::npos;
       at = answers.find("HTTP/1.1 200 OK", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 3u);
}

// The page archive: the six files of frontend/, byte for byte, by name, with their content types.
TEST(PageArchiveTest, HoldsTheSixFilesOfTheFrontendFolder) {
  // Collected in archive order while the contents are compared, so that the names can be checked
  // as a list at the end.
  std::vector<std::string> names;
  for (const auto& file : pages::page_archive()) {
    names.emplace_back(file.name);
    // Binary mode matters on Windows, where text mode would change line ends and could cut an
    // image short. A file that cannot be opened reads as empty and so differs from any archived
    // file that has content.
    std::ifstream in(std::string(VORNELL_FRONTEND_DIR) + "/" + std::string(file.name),
                     std::ios::binary);
    std::string disk((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(disk, file.bytes) << file.name;
  }
  // ElementsAre checks number and order too. A page added to the archive has to be added here at
  // the same position; the order is not alphabetical.
  EXPECT_THAT(names,
              ::testing::ElementsAre("vornell-logo.png", "vornell-wordmark.png", "index.html",
                                     "obs-example.png", "overlay.html", "settings.html"));
}

TEST_F(ApiAccessTest, ServesPagesFromTheArchive) {
  // Dereferences the lookup without a check, so it may only be given names the archive holds; the
  // rows for unknown names write out their expected text instead.
  auto bytes = [](const char* name) { return std::string(pages::find_page_file(name)->bytes); };
  // Unlike the rows of the access matrix, these have no optional fields: status, content type and
  // body are checked for each one.
  struct PageCase {
    verb method;
    std::string target;
    int status;
    std::string content_type;
    std::string body;
  };
  // No row sends a token. The rows show how a target becomes a file name: the query is cut off,
  // extra slashes do not count, and nothing left means index.html. POST is answered like GET.
  // Letter case does count, percent signs are not decoded, and a path with dots is just a name the
  // archive does not have.
  const std::vector<PageCase> cases = {
      {verb::get, "/", 200, "text/html", bytes("index.html")},
      {verb::get, "//", 200, "text/html", bytes("index.html")},
      {verb::get, "/?v=2", 200, "text/html", bytes("index.html")},
      {verb::get, "/overlay.html?token=abc&preview=1", 200, "text/html", bytes("overlay.html")},
      {verb::get, "/overlay.html/", 200, "text/html", bytes("overlay.html")},
      {verb::post, "/settings.html", 200, "text/html", bytes("settings.html")},
      {verb::get, "/vornell-logo.png?x=1", 200, "image/png", bytes("vornell-logo.png")},
      {verb::get, "/obs-example.png", 200, "image/png", bytes("obs-example.png")},
      {verb::get, "/Overlay.html", 404, "text/plain; charset=utf-8", "Not Found"},
      {verb::get, "/favicon.ico", 404, "text/plain; charset=utf-8", "Not Found"},
      {verb::post, "/api/vertical", 404, "text/plain; charset=utf-8", "Not Found"},
      {verb::get, "/overlay%2Ehtml", 404, "text/plain; charset=utf-8", "Not Found"},
      {verb::get, "/../settings.json", 404, "text/plain; charset=utf-8", "Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = send_request(f.port(), c.method, c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("content-type"), c.content_type);
    EXPECT_EQ(reply.body, c.body);
    // Expected to be absent from every answer, the 404s included.
    EXPECT_EQ(reply.header("cache-control"), std::nullopt);
  }
}

}  // namespace
}  // namespace vornell
