/*
 * Converts between an answer's hash and its text form, and reads that text from the query.
 */
#include "api/unchanged_answer.h"

#include "api/http_types.h"

namespace vornell::api {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

std::optional<uint32_t> parse_hash(std::string_view text) {
  // Eight digits of four bits fill the 32 bits exactly, so the shift below loses nothing.
  if (text.size() != 8) return std::nullopt;
  uint32_t hash = 0;
  for (char c : text) {
    auto digit = kHexDigits.find(c);
    if (digit == std::string_view::npos) return std::nullopt;
    hash = (hash << 4) | static_cast<uint32_t>(digit);
  }
  return hash;
}

}  // namespace

uint32_t fnv1a_32(std::string_view bytes) {
  uint32_t hash = 2166136261u;
  // Unsigned, since a negative char would change the upper bits of the hash too.
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 16777619u;
  }
  return hash;
}

std::string hash_text(uint32_t hash) {
  std::string text(8, '0');
  // Fills from the right, lowest four bits first: 0x1f gives "0000001f".
  for (int i = 7; i >= 0; --i, hash >>= 4) text[static_cast<size_t>(i)] = kHexDigits[hash & 0xf];
  return text;
}

std::optional<uint32_t> unchanged_hash(std::optional<std::string_view> query) {
  auto value = first_query_value(query, "unchanged");
  if (!value) return std::nullopt;
  return parse_hash(*value);
}

}  // namespace vornell::api
