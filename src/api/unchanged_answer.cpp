#include "api/unchanged_answer.h"

namespace vornell::api {
namespace {

constexpr std::string_view kParameter = "unchanged=";
constexpr std::string_view kHexDigits = "0123456789abcdef";

std::optional<uint32_t> parse_hash(std::string_view text) {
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
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 16777619u;
  }
  return hash;
}

std::string hash_text(uint32_t hash) {
  std::string text(8, '0');
  for (int i = 7; i >= 0; --i, hash >>= 4) text[static_cast<size_t>(i)] = kHexDigits[hash & 0xf];
  return text;
}

std::optional<uint32_t> unchanged_hash(std::optional<std::string_view> query) {
  if (!query) return std::nullopt;
  std::string_view rest = *query;
  while (true) {
    auto amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    if (piece.substr(0, kParameter.size()) == kParameter) {
      return parse_hash(piece.substr(kParameter.size()));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

}  // namespace vornell::api
