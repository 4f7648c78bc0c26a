#pragma once
// Who may talk to the server. Three checks:
// - the Host header must name this server (127.0.0.1 or localhost with its port): a web page that
//   points its own host name at 127.0.0.1 (DNS rebinding) would otherwise call us as its own
//   origin;
// - the guarded routes and the pages answer the allow-listed origins (the webview's three page
//   origins, this server's own two, and "null") with their cross-origin headers;
// - the Stream Deck routes need no token, so the origin is all that tells a click in chat from a
//   Stream Deck: any page the streamer visits could otherwise drop the protective delay mid-stream.
//   Requests without an Origin (the Node plug-ins, Companion, scripts, the OBS dock) and the
//   allow-listed pages pass; other web origins are refused. An opaque origin ("null": a sandboxed
//   frame, a no-referrer form, a file) may read, but may change something only with a JSON body: a
//   form cannot send that, and a browser asks first with a preflight, which gets no
//   access-control-allow-origin from us. Elgato's app does not enforce CORS on its HTML plug-ins,
//   so those work as long as they send JSON.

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

// Whether a Stream Deck route may serve this request (an OPTIONS preflight is answered apart).
bool stream_deck_request_allowed(const Request& req, uint16_t port);

// Preflight answers (every OPTIONS request is one) and the headers added to every other answer.
Response allow_list_preflight(std::optional<std::string_view> origin, uint16_t port);
void add_allow_list_headers(Response& res, std::optional<std::string_view> origin, uint16_t port);
Response stream_deck_preflight(std::optional<std::string_view> origin, uint16_t port);
void add_stream_deck_headers(Response& res);

inline constexpr const char* kHostRefused = "host not allowed";
inline constexpr const char* kOriginRefused = "origin not allowed";

// The content-security-policy of every page answer: only our own pages may frame them (the
// settings window's preview frames the overlay), so no other site can lay the mini player under a
// decoy and steer a click onto SKIP TO LIVE or DUMP.
std::string page_frame_policy(uint16_t port);

}  // namespace vornell::api
