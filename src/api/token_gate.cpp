/*
 * Decides whether a request may pass: token_accepted tries the api tokens, then the overlay tokens
 * if the route allows them, each through presents_token.
 */
#include "api/token_gate.h"

#include <optional>

namespace vornell::api {
namespace {

bool visible_ascii_or_tab(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

}  // namespace

bool token_equals(std::string_view presented, std::string_view token) {
  if (presented.size() != token.size()) return false;
  // volatile keeps the compiler from ending the loop early; any differing bit stays set in the sum
  // of differences.
  volatile unsigned char differences = 0;
  for (size_t i = 0; i < token.size(); ++i) {
    differences = differences | static_cast<unsigned char>(presented[i] ^ token[i]);
  }
  return differences == 0;
}

bool presents_token(const Request& req, std::string_view token) {
  // A header that does not match is not final: the query is still tried.
  if (auto header = req.header("x-vornell-token")) {
    if (visible_ascii_or_tab(*header) && token_equals(*header, token)) return true;
  }
  if (auto from_query = req.query_value("token")) {
    if (token_equals(*from_query, token)) return true;
  }
  return false;
}

bool token_accepted(const Request& req, const TokenGate& gate, bool read_only_ok) {
  if (req.method() == http::verb::options) return true;
  for (const auto& token : gate.api_tokens()) {
    if (presents_token(req, token)) return true;
  }
  // Returns before the overlay list is fetched, which may have to be loaded first.
  if (!read_only_ok) return false;
  for (const auto& token : gate.overlay_tokens()) {
    if (presents_token(req, token)) return true;
  }
  return false;
}

}  // namespace vornell::api
