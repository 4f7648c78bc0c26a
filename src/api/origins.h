#pragma once
// Who may talk to the server. Three checks:
// - the Host header must name this server (127.0.0.1 or localhost with its port): a web page that
//   points its own host name at 127.0.0.1 (DNS rebinding) would otherwise call us as its own
//   origin;
// - the guarded routes and the pages answer the allow-listed origins (the webview's three page
//   origins, this server's own two, and "null") with their cross-origin headers;
// - the Stream Deck routes answer any origin with "*", but refuse requests from web origins other
//   than this server's own and the webview's: any page the streamer visits could otherwise drop the
//   protective delay mid-stream. Requests without an Origin (the plug-in, scripts) pass.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/http_types.h"

namespace vornell::api {

// The origins of the desktop shell's pages: plain, secure and custom-scheme form.
inline constexpr std::array<std::string_view, 3> kShellPageOrigins = {
    "http://vornell.localhost", "https://vornell.localhost", "vornell://localhost"};

bool host_allowed(std::optional<std::string_view> host, uint16_t port);

bool origin_allow_listed(std::string_view origin, uint16_t port);

// False only for an http(s) origin that is neither this server's own nor the webview's.
bool stream_deck_origin_allowed(std::optional<std::string_view> origin, uint16_t port);

// Preflight answers (every OPTIONS request is one) and the headers added to every other answer.
Response allow_list_preflight(std::optional<std::string_view> origin, uint16_t port);
void add_allow_list_headers(Response& res, std::optional<std::string_view> origin, uint16_t port);
Response stream_deck_preflight();
void add_stream_deck_headers(Response& res);

inline constexpr const char* kHostRefused = "host not allowed";
inline constexpr const char* kOriginRefused = "origin not allowed";

}  // namespace vornell::api
