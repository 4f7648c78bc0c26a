#pragma once
// Force-included into every test of the Windows build. GoogleTest on Windows knows only its own
// "simple" regular expressions (no brackets, braces or groups), while the tests are written for the
// POSIX ones it uses on Linux; there MatchesRegex and ContainsRegex are taken over by versions on
// std::regex, whose ECMAScript grammar reads these expressions alike.

#include <gmock/gmock.h>

#include <regex>
#include <string>

namespace testing {

MATCHER_P(StdMatchesRegex, pattern,
          std::string(negation ? "doesn't match" : "matches") + " regular expression \"" +
              std::string(pattern) + "\"") {
  return std::regex_match(std::string(arg), std::regex(std::string(pattern)));
}

MATCHER_P(StdContainsRegex, pattern,
          std::string(negation ? "doesn't contain" : "contains") + " regular expression \"" +
              std::string(pattern) + "\"") {
  return std::regex_search(std::string(arg), std::regex(std::string(pattern)));
}

}  // namespace testing

#define MatchesRegex StdMatchesRegex
#define ContainsRegex StdContainsRegex
