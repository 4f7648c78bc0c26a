// The hash a page sends for the answer it already has, and how the query names it.

#include "api/unchanged_answer.h"

#include <gtest/gtest.h>

namespace vornell::api {
namespace {

TEST(UnchangedAnswerTest, HashIsFnv1a32) {
  struct Case {
    std::string_view bytes;
    uint32_t hash;
  };
  // The published FNV-1a vectors, and bytes above 0x7f (the pages hash UTF-8).
  const Case cases[] = {
      {"", 0x811c9dc5u},         {"a", 0xe40c292cu},
      {"foobar", 0xbf9cf968u},   {std::string_view("\xff\x00", 2), 0x6e1e20cau},
      {"\xc3\xa9", 0x1e9de8c1u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(fnv1a_32(c.bytes), c.hash);
  }
  EXPECT_EQ(hash_text(0x811c9dc5u), "811c9dc5");
  EXPECT_EQ(hash_text(0x0000abcdu), "0000abcd");
}

TEST(UnchangedAnswerTest, QueryNamesTheHashAsExactlyEightLowercaseHexDigits) {
  struct Case {
    std::optional<std::string_view> query;
    std::optional<uint32_t> hash;
  };
  const Case cases[] = {
      {"unchanged=811c9dc5", 0x811c9dc5u},
      {"token=abc&unchanged=0000abcd", 0x0000abcdu},
      {"unchanged=ffffffff&token=abc", 0xffffffffu},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"token=abc", std::nullopt},
      {"unchanged", std::nullopt},
      {"unchanged=", std::nullopt},
      {"unchanged=811C9DC5", std::nullopt},
      {"unchanged=811c9dc", std::nullopt},
      {"unchanged=811c9dc50", std::nullopt},
      {"unchanged=+11c9dc5", std::nullopt},
      {"unchanged=811c9dcg", std::nullopt},
      {"unchanged=811c9dc5 ", std::nullopt},
      {"xunchanged=811c9dc5", std::nullopt},
      // Only the first piece counts, as with the token.
      {"unchanged=zz&unchanged=811c9dc5", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query.value_or("(no query)"));
    EXPECT_EQ(unchanged_hash(c.query), c.hash);
  }
}

}  // namespace
}  // namespace vornell::api
