/*
 * Checks the strings that pass between the web page and the program, with no web view running. A
 * JSON message from the page is sorted into an invocation, a drag request or an invalid message,
 * and the id of an invocation comes back in the script that settles the call. Which pages may use
 * the commands is decided from their address alone.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>

namespace vornell {
namespace {

TEST(BridgeMessage, ReadsInvocationsAndDragRequests) {
  auto invoke = parse_bridge_message(R"({"id":7,"command":"open_url","args":{"url":"x"}})");
  EXPECT_EQ(invoke.kind, BridgeMessage::Kind::invoke);
  EXPECT_EQ(invoke.id, 7u);
  EXPECT_EQ(invoke.command, "open_url");
  EXPECT_EQ(invoke.args.dump(), R"({"url":"x"})");
  EXPECT_TRUE(invoke.error.empty());

  // Missing arguments become an empty object, so a command can look up its keys without first
  // testing for null.
  EXPECT_EQ(parse_bridge_message(R"({"id":1,"command":"app_version"})").args, Json::object());
  EXPECT_EQ(parse_bridge_message(R"({"drag":true})").kind, BridgeMessage::Kind::drag);

  // Answerable (it has an id) but not runnable.
  auto bad = parse_bridge_message(R"({"id":3,"command":42})");
  // The message stays an invocation because its id allows an answer: the page's call can be
  // settled with the error text.
  EXPECT_EQ(bad.kind, BridgeMessage::Kind::invoke);
  EXPECT_EQ(bad.error, "invalid command message");

  // Nothing here can be answered or acted on: an id that is absent, negative or a string is no id,
  // and a drag request needs the boolean true, not 1.
  for (const char* text : {"", "not json", "[1]", R"({"command":"x"})", R"({"id":-1})",
                           R"({"id":"1","command":"x"})", R"({"drag":1})"}) {
    EXPECT_EQ(parse_bridge_message(text).kind, BridgeMessage::Kind::invalid) << text;
  }
}

TEST(SettleScript, HandsAnswersBackAsPlainAsciiScript) {
  EXPECT_EQ(settle_script(4, Json("1.0.1")),
            R"(window.__vornellSettle && window.__vornellSettle(4, true, "1.0.1");)");
  EXPECT_EQ(settle_script(5, Json(nullptr)),
            "window.__vornellSettle && window.__vornellSettle(5, true, null);");
  // An error text that tries to break out of the call stays one string argument.
  const std::string hostile = "\");alert(1);//\n\u2028</script>\xff";
  const std::string script = settle_script(6, Error{hostile});
  EXPECT_EQ(script.rfind("window.__vornellSettle && window.__vornellSettle(6, false, \"", 0), 0u);
  EXPECT_EQ(script.find('\n'), std::string::npos);
  // Pure ASCII means that U+2028, which JavaScript engines may treat as a line end, has been
  // escaped as well.
  for (unsigned char c : script) EXPECT_LT(c, 0x80);
  // Cuts out what lies between "false, ", seven characters long, and the closing ");", two
  // characters long. If that parses as JSON, the text stayed a single string.
  auto argument = Json::parse(
      script.substr(script.find("false, ") + 7, script.size() - script.find("false, ") - 7 - 2));
  // The first 20 bytes reach past the quote, the newline and U+2028. The stray 0xff at the end is
  // not valid UTF-8 and cannot come back unchanged, so it is left out.
  EXPECT_EQ(argument.get<std::string>().substr(0, 20), hostile.substr(0, 20));
}

TEST(OwnPage, OnlyTheProgramsOwnOriginReachesTheCommands) {
  EXPECT_TRUE(is_own_page("vornell://localhost/index.html"));
  EXPECT_TRUE(is_own_page("vornell://localhost/settings.html#streams"));
  // The host has to end after "localhost"; comparing only the beginning of the address up to there
  // would let this one in.
  EXPECT_FALSE(is_own_page("vornell://localhost.evil.example/index.html"));
  EXPECT_FALSE(is_own_page("https://kick.com/"));
  EXPECT_FALSE(is_own_page("http://127.0.0.1:3000/index.html"));
  EXPECT_FALSE(is_own_page(""));
}

TEST(BridgeScript, DefinesTheInvokeFunctionAndTheDragAttributes) {
  const std::string script = bridge_script();
  EXPECT_NE(script.find("window.webkit.messageHandlers.vornell"), std::string::npos);
  EXPECT_NE(script.find("Object.defineProperty(window, 'vornell'"), std::string::npos);
  EXPECT_NE(script.find("data-vornell-drag-region"), std::string::npos);
  EXPECT_NE(script.find("data-vornell-no-drag"), std::string::npos);
}

}  // namespace
}  // namespace vornell
