// The JSON body rules: content type, size, syntax and shape, each refused with its own status and
// text before the handler runs; keys a record does not know are ignored.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/api_fixture.h"
#include "support/log_capture.h"

namespace vornell {
namespace {

using boost::beast::http::verb;
using testing::ApiFixture;
using ::testing::HasSubstr;
using testing::send_request;
using ::testing::StartsWith;

// Posts malformed or unusual bodies to a live ApiFixture server and checks the status and text
// that come back. The first test runs a table of BodyCase rows against one shared server, then
// checks that the state survived all of them. The other two cover bodies that must be accepted and
// the size limit, the latter partly through raw requests, since it needs a declared length that
// the sent bytes don't match. This prefix opens the 422 texts, for bodies that are valid JSON of
// the wrong shape.
constexpr const char* kShape = "Failed to deserialize the JSON body into the target type: ";
// Opens the 400 texts, for bodies that aren't JSON at all. The rows using it compare only this
// prefix, so the parser's own wording after it is left open.
constexpr const char* kSyntax = "Failed to parse the request body as JSON: ";

// One refused request and the answer expected for it. The name appears only in the failure trace,
// so a failing row can be found in the table.
struct BodyCase {
  const char* name;
  std::string target;
  std::optional<std::string> content_type;  // nullopt: no header
  std::string body;
  int status;
  std::string text;  // exact, or a prefix when it ends with "..."
};

TEST(ApiJsonBodyTest, RefusalsAndTheirTexts) {
  ApiFixture f;
  // A value that no row's body contains, so the check after the loop would notice if any refused
  // delay had been stored.
  f.app->state.write([](EngineState& s) { s.target_delay_ms = 42000; });
  testing::LogCapture log;
  const std::string json = "application/json";
  // Columns count from 1 and point at the last character read. In {"delay_ms": -5} the value takes
  // columns 14 and 15, hence column 15; for a duplicate it is the closing quote of the second key,
  // column 26. Changing the spacing in a body shifts these numbers.
  const std::vector<BodyCase> cases = {
      {"no content type", "/api/delay", std::nullopt, R"({"delay_ms": 0})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"text content type", "/api/delay", "text/plain", R"({"delay_ms": 0})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"json as a parameter only", "/api/delay", "text/plain; type=application/json",
       R"({"delay_ms": 0})", 415, "Expected request with `Content-Type: application/json`"},
      {"empty body", "/api/delay", json, "", 400, std::string(kSyntax) + "..."},
      {"cut short", "/api/delay", json, R"({"delay_ms": )", 400, std::string(kSyntax) + "..."},
      {"trailing garbage", "/api/delay", json, R"({"delay_ms": 1} x)", 400,
       std::string(kSyntax) + "..."},
      {"negative", "/api/delay", json, R"({"delay_ms": -5})", 422,
       std::string(kShape) +
           "delay_ms: invalid value: integer `-5`, expected u64 at line 1 column 15"},
      {"fraction", "/api/delay", json, R"({"delay_ms": 1.5})", 422,
       std::string(kShape) +
           "delay_ms: invalid type: floating point `1.5`, expected u64 at line 1 column 16"},
      {"whole number written as a float", "/api/delay", json, R"({"delay_ms": 5.0})", 422,
       std::string(kShape) +
           "delay_ms: invalid type: floating point `5.0`, expected u64 at line 1 column 16"},
      {"string for a number", "/api/delay", json, R"({"delay_ms": "5"})", 422,
       std::string(kShape) +
           "delay_ms: invalid type: string \"5\", expected u64 at line 1 column 16"},
      {"null for a number that must be given", "/api/delay", json, R"({"delay_ms": null})", 422,
       std::string(kShape) + "delay_ms: invalid type: null, expected u64 at line 1 column 17"},
      {"missing field", "/api/buffer", json, "{}", 422,
       std::string(kShape) + "missing field `protective_buffer_secs` at line 1 column 2"},
      {"missing field, position on a later line", "/api/buffer", json, "{\n  \"other\": 1\n}",
       422, std::string(kShape) + "missing field `protective_buffer_secs` at line 3 column 1"},
      {"duplicate field", "/api/delay", json, R"({"delay_ms": 1, "delay_ms": 2})", 422,
       std::string(kShape) + "duplicate field `delay_ms` at line 1 column 26"},
      {"not an object", "/api/delay", json, "[1]", 422,
       std::string(kShape) + "invalid type: sequence, expected struct DelayRequest..."},
      {"above u32", "/api/buffer", json, R"({"protective_buffer_secs": 4294967296})", 422,
       std::string(kShape) +
           "protective_buffer_secs: invalid value: integer `4294967296`, expected u32..."},
      {"boolean for a string", "/api/overlay", json, R"({"style": true, "bg_opacity": 1})", 422,
       std::string(kShape) + "style: invalid type: boolean `true`, expected a string..."},
      {"overlay without opacity", "/api/overlay", json, R"({"style": "icon"})", 422,
       std::string(kShape) + "missing field `bg_opacity`..."},
      {"null for a defaulted field", "/api/overlay", json,
       R"({"style": "icon", "bg_opacity": 1, "color": null})", 422,
       std::string(kShape) + "color: invalid type: null, expected a string..."},
      {"number for a boolean", "/api/destinations/toggle", json, R"({"id": "1", "enabled": 1})",
       422, std::string(kShape) + "enabled: invalid type: integer `1`, expected a boolean..."},
      {"add without key", "/api/destinations", json,
       R"({"name": "a", "platform": "b", "url": "c"})", 422,
       std::string(kShape) + "missing field `key`..."},
      {"duplicate of an optional field", "/api/prefs", json,
       R"({"run_at_startup": null, "run_at_startup": true})", 422,
       std::string(kShape) + "duplicate field `run_at_startup`..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row carries a valid token, so a refusal comes from the body rules and not from the 401
    // check.
    testing::Headers headers = {{"x-vornell-token", f.token()}};
    if (c.content_type) headers.emplace_back("content-type", *c.content_type);
    auto reply = send_request(f.port(), verb::post, c.target, headers, c.body);
    EXPECT_EQ(reply.status, c.status);
    // The size test comes first because substr would throw if size() - 3 wrapped around on a
    // shorter text. A row ending in "..." is cut by three characters and matched as a prefix; any
    // other must match in full.
    if (c.text.size() > 3 && c.text.substr(c.text.size() - 3) == "...") {
      EXPECT_THAT(reply.body, StartsWith(c.text.substr(0, c.text.size() - 3)));
    } else {
      EXPECT_EQ(reply.body, c.text);
    }
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
  }
  // Nothing changed and nothing was printed.
  EXPECT_EQ(f.app->state.read([](const EngineState& s) { return s.target_delay_ms; }), 42000u);
  EXPECT_THAT(log.texts(), ::testing::IsEmpty());
  EXPECT_EQ(f.settings_text(), "");
}

// The media type is matched without regard to case, parameters or surrounding spaces, and a +json
// suffix counts as JSON. The body hides a second delay_ms, holding a string, inside an unknown
// key: it must count neither as a duplicate nor as a wrong type.
TEST(ApiJsonBodyTest, AcceptsJsonSubtypesParametersAndUnknownKeys) {
  ApiFixture f;
  for (const char* type : {"application/json", "Application/JSON; charset=utf-8",
                           "application/vnd.api+json", " application/json "}) {
    SCOPED_TRACE(type);
    auto reply =
        send_request(f.port(), verb::post, "/api/delay",
                     {{"x-vornell-token", f.token()}, {"content-type", type}},
                     R"({"delay_ms": 1000, "extra": [1, {"delay_ms": "x"}], "other": null})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json()["delay_ms"], 1000);
  }
}

TEST(ApiJsonBodyTest, OversizedBodiesAreRefusedOnlyWhereABodyIsRead) {
  ApiFixture f;
  const std::string port = std::to_string(f.port());
  // Builds a request that declares 3000000 bytes but carries only 14, which a normal client call
  // would not send.
  auto request = [&](const std::string& target, bool with_token) {
    // The declared length alone decides; the server answers without waiting for the body.
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
           "\r\nContent-Type: application/json\r\n" +
           (with_token ? "x-vornell-token: " + f.token() + "\r\n" : std::string()) +
           "Content-Length: 3000000\r\n\r\n{\"delay_ms\": 1";
  };
  auto answer = testing::send_raw(f.port(), request("/api/delay", true));
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 413 Payload Too Large"));
  // The blank line in the pattern ties the text to the very start of the body.
  EXPECT_THAT(answer,
              HasSubstr("\r\n\r\nFailed to buffer the request body: length limit exceeded"));
  // The rest of the declared body was never read, so a reused connection could mistake those bytes
  // for the next request.
  EXPECT_THAT(answer, HasSubstr("Connection: close"));
  // The token check and the route come first.
  EXPECT_THAT(testing::send_raw(f.port(), request("/api/delay", false)),
              StartsWith("HTTP/1.1 401 Unauthorized"));
  // No token is sent here either, so 404 instead of 401 shows that the route is looked up before
  // the token is checked.
  EXPECT_THAT(testing::send_raw(f.port(), request("/nothing", false)),
              StartsWith("HTTP/1.1 404 Not Found"));

  // A chunked body is counted as it arrives.
  std::string chunk(1024 * 1024, ' ');
  char size_line[32];
  // Chunk sizes are written in hexadecimal: 1048576 bytes become "100000".
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  std::string chunked = "POST /api/delay HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                        "\r\nContent-Type: application/json\r\nx-vornell-token: " + f.token() +
                        "\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Three chunks make 3 MiB, with no total declared up front. The body is all spaces, so a server
  // that read it to the end would find no JSON value; the 413 has to come from the count.
  for (int i = 0; i < 3; ++i) chunked += size_line + chunk + "\r\n";
  // A chunk of size zero ends a chunked body.
  chunked += "0\r\n\r\n";
  EXPECT_THAT(testing::send_raw(f.port(), chunked), StartsWith("HTTP/1.1 413 Payload Too Large"));

  // Just under the limit is read and parsed.
  std::string big = R"({"delay_ms": 7, "pad": ")" + std::string(2 * 1024 * 1024 - 40, 'x') + "\"}";
  auto ok = f.call(verb::post, "/api/delay", big);
  EXPECT_EQ(ok.status, 200);
}

}  // namespace
}  // namespace vornell
