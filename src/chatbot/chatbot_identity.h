#pragma once
// The chat-bot identity: a public id and a bearer token, both derived from the per-user seed, and the
// public addresses that the settings page shows. Nothing about it is stored; it is derived afresh.

#include <string>
#include <string_view>

#include "web_services_config.h"

namespace vornell {

class SharedState;

// Base address of the maker's web service (no trailing slash): chat-bot publishing and addresses,
// and the Stream Deck plug-in download. A build-time setting (cmake/web_services.cmake).
inline constexpr std::string_view kServiceBase = web_services::kServiceBase;

// The labels mix into the digest so that the public id says nothing about the token. The web
// service derives the same two values from the same seed.
inline constexpr std::string_view kChatbotIdLabel = "vornell-chatbot-id";
inline constexpr std::string_view kChatbotTokenLabel = "vornell-chatbot-token";

// First 12 lowercase hex digits of SHA-256(seed ":" id label); empty for an empty seed.
std::string chatbot_id(std::string_view seed);
// First 32 lowercase hex digits of SHA-256(seed ":" token label); empty for an empty seed.
std::string chatbot_token(std::string_view seed);

struct ChatbotInfo {
  bool enabled = false;
  std::string public_url;  // empty without an identity
  std::string json_url;    // empty without an identity

  bool operator==(const ChatbotInfo&) const = default;
};

ChatbotInfo chatbot_info(bool enabled, std::string_view seed);
// The same with the addresses under another service base (a stand-in service in tests).
ChatbotInfo chatbot_info(bool enabled, std::string_view seed, std::string_view service_base);
// Under the EngineState read lock.
ChatbotInfo chatbot_info(const SharedState& state);

// {"enabled", "public_url", "json_url"} in that order.
std::string chatbot_info_json(const ChatbotInfo& info);

}  // namespace vornell
