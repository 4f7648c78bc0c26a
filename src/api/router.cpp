/*
 * Chooses an answer from the request's path and method, with the two route tables as the only list
 * of endpoints. handle_request sends a Stream Deck path to stream_deck_layer and the rest to
 * allow_list_layer; both layers use dispatch to pick the handler and then add their own
 * cross-origin headers to whatever came out. may_wait_on_secret_store predicts, without answering,
 * whether that path could block, so its checks must stay in step with the layers.
 */
#include "api/router.h"

#include <string>

#include "api/origins.h"
#include "api/routes.h"
#include "api/token_gate.h"

namespace vornell::api {
namespace {

struct Route {
  std::string_view path;
  http::verb method;
  Handler handler;
  bool overlay_readable = false;  // also accepts the read-only overlay token
};

// A path without a row here goes to static_fallback with no token check, so a new guarded endpoint
// needs its row. Paths are compared whole, and a path has one row per method.
const Route kGuardedRoutes[] = {
    {"/api/status", http::verb::get, get_status_route, true},
    {"/api/delay", http::verb::post, post_delay_route},
    {"/api/skip", http::verb::post, post_skip_route},
    {"/api/dump", http::verb::post, post_dump_route},
    {"/downloads/vornell.streamDeckPlugin", http::verb::get, plugin_download_route},
    {"/api/keybinds", http::verb::get, get_keybinds_route},
    {"/api/keybinds", http::verb::post, post_keybinds_route},
    {"/api/overlay", http::verb::get, get_overlay_route, true},
    {"/api/overlay", http::verb::post, post_overlay_route},
    {"/api/destinations", http::verb::get, get_destinations_route},
    {"/api/destinations", http::verb::post, add_destination_route},
    {"/api/destinations/toggle", http::verb::post, toggle_destination_route},
    {"/api/destinations/update", http::verb::put, update_destination_route},
    {"/api/destinations/delete", http::verb::delete_, delete_destination_route},
    {"/api/destinations/reveal", http::verb::post, reveal_key_route},
    {"/api/features", http::verb::get, get_features_route},
    {"/api/prefs", http::verb::get, get_prefs_route},
    {"/api/prefs", http::verb::post, post_prefs_route},
    {"/api/buffer", http::verb::get, get_buffer_route},
    {"/api/buffer", http::verb::post, post_buffer_route},
    {"/api/chatbot", http::verb::get, get_chatbot_route, true},
    {"/api/lan", http::verb::get, get_lan_route},
    {"/api/lan/token", http::verb::post, renew_lan_token_route},
};

// The routes whose handlers ask the secret store.
constexpr std::string_view kSecretStorePaths[] = {
    "/api/destinations",        "/api/destinations/toggle", "/api/destinations/update",
    "/api/destinations/delete", "/api/destinations/reveal", "/api/lan",
    "/api/lan/token",
};

// These rows share handlers with the guarded table, but stream_deck_layer admits requests by
// stream_deck_request_allowed, not by a token.
const Route kStreamDeckRoutes[] = {
    {"/api/sd/status", http::verb::get, get_status_route},
    {"/api/sd/delay", http::verb::post, post_delay_route},
    {"/api/sd/skip", http::verb::post, post_skip_route},
    {"/api/sd/dump", http::verb::post, post_dump_route},
};

// HEAD is served by the GET route; the server sends its headers without the body.
bool method_matches(const Route& route, http::verb method) {
  return route.method == method || (method == http::verb::head && route.method == http::verb::get);
}

// Dispatches among the routes of one path: the handler, or 405 with the methods the path has.
template <size_t N>
Response dispatch(ApiContext& ctx, const Request& req, const Route (&routes)[N]) {
  std::string allow;
  for (const Route& route : routes) {
    if (route.path != req.path()) continue;
    if (method_matches(route, req.method())) return route.handler(ctx, req);
    if (!allow.empty()) allow += ", ";
    allow += std::string(http::to_string(route.method));
    if (route.method == http::verb::get) allow += ", HEAD";
  }
  // Callers have checked routes_path, so at least one row added to the list: DELETE on
  // /api/keybinds gives "GET, HEAD, POST".
  Response res = empty_response(http::status::method_not_allowed);
  res.set(http::field::allow, allow);
  return res;
}

// Ignores the method, so that a known path with a wrong method reaches dispatch and its 405
// instead of the page archive.
template <size_t N>
bool routes_path(const Route (&routes)[N], std::string_view path) {
  for (const Route& route : routes) {
    if (route.path == path) return true;
  }
  return false;
}

// The overlay token opens only the read routes that the overlay page needs.
bool overlay_token_allowed(const Request& req) {
  // Without this test, POST /api/overlay would find the readable GET row below and pass with the
  // overlay token.
  if (req.method() != http::verb::get && req.method() != http::verb::head) return false;
  for (const Route& route : kGuardedRoutes) {
    if (route.path == req.path() && route.method == http::verb::get) return route.overlay_readable;
  }
  return false;
}

Response stream_deck_layer(ApiContext& ctx, const Request& req) {
  if (req.method() == http::verb::options) {
    return stream_deck_preflight(req.header("origin"), ctx.port);
  }
  Response res = stream_deck_request_allowed(req, ctx.port)
                     ? dispatch(ctx, req, kStreamDeckRoutes)
                     : text_response(http::status::forbidden, kOriginRefused);
  // Refusals get the headers too; without them a browser hides the 403 or 405 from the calling
  // page.
  add_stream_deck_headers(res);
  return res;
}

Response allow_list_layer(ApiContext& ctx, const Request& req) {
  auto origin = req.header("origin");
  // Answered before the token check, because a browser's preflight does not carry the token
  // header.
  if (req.method() == http::verb::options) return allow_list_preflight(origin, ctx.port);

  Response res;
  if (routes_path(kGuardedRoutes, req.path())) {
    // The lists are fetched only when token_accepted calls for them, so a request with a good api
    // token never asks for the overlay list.
    TokenGate gate{[&] { return ctx.tokens.api_tokens_accepted(); },
                   [&] { return ctx.tokens.overlay_tokens_accepted(); }};
    // The token comes before the method: a wrong method without a token gets 401, not 405.
    res = token_accepted(req, gate, overlay_token_allowed(req))
              ? dispatch(ctx, req, kGuardedRoutes)
              : text_response(http::status::unauthorized, kTokenRefused);
  } else {
    res = static_fallback(req);
    res.set("content-security-policy", page_frame_policy(ctx.port));
  }
  add_allow_list_headers(res, origin, ctx.port);
  return res;
}

}  // namespace

bool may_wait_on_secret_store(const ApiContext& ctx, const Request& req) {
  if (req.method() == http::verb::options) return false;
  if (!host_allowed(req.header("host"), ctx.port)) return false;
  if (!routes_path(kGuardedRoutes, req.path())) return false;
  // Answers true whatever token is presented, even one that will be refused.
  for (std::string_view path : kSecretStorePaths) {
    if (path == req.path()) return true;
  }
  // An empty result means the api tokens are not loaded yet, and token_accepted would have to ask
  // for them.
  const auto api = ctx.tokens.api_tokens_if_settled();
  if (!api) return true;
  for (const auto& token : *api) {
    if (presents_token(req, token)) return false;
  }
  // No api token matched, so the overlay list matters only on a readable route. With api tokens
  // settled and overlay tokens not, GET /api/status gives true, while POST /api/skip gives false
  // because its 401 needs no further list.
  return overlay_token_allowed(req) && !ctx.tokens.overlay_tokens_if_settled();
}

Response handle_request(ApiContext& ctx, const Request& req) {
  if (!host_allowed(req.header("host"), ctx.port)) {
    return text_response(http::status::forbidden, kHostRefused);
  }
  // Must come first: these paths are not in kGuardedRoutes, so allow_list_layer would treat them
  // as pages.
  if (routes_path(kStreamDeckRoutes, req.path())) return stream_deck_layer(ctx, req);
  return allow_list_layer(ctx, req);
}

}  // namespace vornell::api
