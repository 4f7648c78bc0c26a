#pragma once
// TokenGate: the token check of the guarded routes. A token is presented in the header
// "x-vornell-token" or as the first "token=" piece of the query; comparisons look at every byte
// whatever the differences, so the answer time says nothing about how much of a guess was right.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_types.h"

namespace vornell::api {

// Lengths first, then every byte, without stopping at the first difference.
bool token_equals(std::string_view presented, std::string_view token);

// Whether the request presents `token` by header or by query.
bool presents_token(const Request& req, std::string_view token);

// Each list holds the tokens that open its kind of access (usually one; see TokenCell).
struct TokenGate {
  std::function<std::vector<std::string>()> api_tokens;      // full access
  std::function<std::vector<std::string>()> overlay_tokens;  // read-only access
};

// `read_only_ok`: the route also accepts the overlay token for this request.
bool token_accepted(const Request& req, const TokenGate& gate, bool read_only_ok);

inline constexpr const char* kTokenRefused = "missing or invalid api token";

}  // namespace vornell::api
