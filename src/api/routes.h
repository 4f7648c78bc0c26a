#pragma once
// The endpoint handlers: plain functions from a request (and the shared state) to an answer. They
// run after the Host, origin, token and method checks; those with a body read it themselves through
// read_json_body, which refuses a bad body before anything changes.

#include <nlohmann/json.hpp>

#include "api/api_context.h"
#include "api/http_types.h"
#include "api/json_body.h"
#include "rtmp_engine/engine_control.h"

namespace vornell::api {

using Handler = Response (*)(ApiContext&, const Request&);

// Status, delay, skip and buffer (also the Stream Deck copies), and the chat-bot line.
Response get_status_route(ApiContext& ctx, const Request& req);
Response post_delay_route(ApiContext& ctx, const Request& req);
Response post_skip_route(ApiContext& ctx, const Request& req);
Response post_dump_route(ApiContext& ctx, const Request& req);
Response get_buffer_route(ApiContext& ctx, const Request& req);
Response post_buffer_route(ApiContext& ctx, const Request& req);
Response get_chatbot_route(ApiContext& ctx, const Request& req);

// Destinations and their stream keys.
Response get_destinations_route(ApiContext& ctx, const Request& req);
Response add_destination_route(ApiContext& ctx, const Request& req);
Response update_destination_route(ApiContext& ctx, const Request& req);
Response toggle_destination_route(ApiContext& ctx, const Request& req);
Response delete_destination_route(ApiContext& ctx, const Request& req);
Response reveal_key_route(ApiContext& ctx, const Request& req);

// Keybinds, overlay look, window and start-up preferences, features.
Response get_keybinds_route(ApiContext& ctx, const Request& req);
Response post_keybinds_route(ApiContext& ctx, const Request& req);
Response get_overlay_route(ApiContext& ctx, const Request& req);
Response post_overlay_route(ApiContext& ctx, const Request& req);
Response get_prefs_route(ApiContext& ctx, const Request& req);
Response post_prefs_route(ApiContext& ctx, const Request& req);
Response get_features_route(ApiContext& ctx, const Request& req);

// Control from other devices (lan_server.h): what the settings page shows, and a new LAN token.
Response get_lan_route(ApiContext& ctx, const Request& req);
Response renew_lan_token_route(ApiContext& ctx, const Request& req);

// The plug-in download redirect and the pages.
Response plugin_download_route(ApiContext& ctx, const Request& req);
Response static_fallback(const Request& req);

nlohmann::ordered_json status_json(const EngineStatus& status);

// 400 when the body's `field` is given and is not a dump length (1 to 60 seconds).
std::optional<Response> refuse_bad_dump_length(const JsonFields& fields, const char* field);
nlohmann::ordered_json buffer_json(const BufferStatus& buffer);

}  // namespace vornell::api
