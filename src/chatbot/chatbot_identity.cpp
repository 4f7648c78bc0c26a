/*
 * Hashes a seed with one of two labels into an id or a token, and builds the public addresses from
 * the id. The chatbot_info overloads lead to the one taking a service base, which alone sets the
 * address form. An empty seed leaves both addresses empty, while the switch is still reported.
 */
#include "chatbot/chatbot_identity.h"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include "state/engine_state.h"

namespace vornell {
namespace {

std::string sha256_hex_prefix(std::string_view seed, std::string_view label, size_t digits) {
  if (sodium_init() < 0) std::abort();
  std::string input;
  input.reserve(seed.size() + 1 + label.size());
  input.append(seed).append(":").append(label);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Each byte yields two digits, so an odd count overshoots by one and is trimmed below: 5 digits
  // take 3 bytes. The 32-byte digest limits digits to 64.
  for (size_t i = 0; hex.size() < digits; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  hex.resize(digits);
  return hex;
}

}  // namespace

std::string chatbot_id(std::string_view seed) {
  if (seed.empty()) return {};
  return sha256_hex_prefix(seed, kChatbotIdLabel, 12);
}

std::string chatbot_token(std::string_view seed) {
  if (seed.empty()) return {};
  return sha256_hex_prefix(seed, kChatbotTokenLabel, 32);
}

ChatbotInfo chatbot_info(bool enabled, std::string_view seed) {
  return chatbot_info(enabled, seed, kServiceBase);
}

ChatbotInfo chatbot_info(bool enabled, std::string_view seed, std::string_view service_base) {
  ChatbotInfo info;
  info.enabled = enabled;
  std::string id = chatbot_id(seed);
  if (!id.empty()) {
    info.public_url = std::string(service_base) + "/chatbot/" + id;
    info.json_url = info.public_url + "?format=json";
  }
  return info;
}

ChatbotInfo chatbot_info(const SharedState& state) {
  // The callback only views the seed in the state; the returned info owns its strings.
  return state.read([](const EngineState& s) {
    return chatbot_info(s.chatbot_publish_enabled, s.chatbot_seed);
  });
}

std::string chatbot_info_json(const ChatbotInfo& info) {
  nlohmann::ordered_json out;
  out["enabled"] = info.enabled;
  out["public_url"] = info.public_url;
  out["json_url"] = info.json_url;
  return out.dump();
}

}  // namespace vornell
