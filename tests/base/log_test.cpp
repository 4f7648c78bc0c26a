// Log lines: one line per call, whatever text a request carried into it.

#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace vornell {
namespace {

using testing::LogCapture;

TEST(LogLine, ControlCharactersNeverSplitOrRewriteALine) {
  struct Case {
    const char* name;
    std::string text;
    std::string line;
  };
  const Case cases[] = {
      {"newline forging a second line",
       "reveal_key: unknown destination id=x\n[vornell] Delay set to 0ms",
       "[vornell] reveal_key: unknown destination id=x[vornell] Delay set to 0ms"},
      {"carriage return overwriting the line", "id=abc\rDelay", "[vornell] id=abcDelay"},
      {"terminal escape", "Keybinds updated: toggle=\x1b[2J\x1b[31mCtrl",
       "[vornell] Keybinds updated: toggle=[2J[31mCtrl"},
      {"tab, NUL, bell and DEL", std::string("a\tb\0c\a\177d", 8), "[vornell] abcd"},
      {"UTF-8 kept, C1 range included", "名前 ünï \xc2\x85 ✓", "[vornell] 名前 ünï \xc2\x85 ✓"},
      {"bytes that are not UTF-8 kept as they are", "key \xff\xfe", "[vornell] key \xff\xfe"},
      {"plain text unchanged", "Delay set to 30000ms", "[vornell] Delay set to 30000ms"},
  };
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    log_line(LogStream::err, c.text);
    EXPECT_THAT(log.texts(), ::testing::ElementsAre(c.line));
  }
}

}  // namespace
}  // namespace vornell
