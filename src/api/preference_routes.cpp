/*
 * Reads and changes the stored preferences over HTTP: keybinds, overlay, general preferences and
 * the LAN control settings. A POST checks its JSON body first, then changes the engine state
 * inside write_and_save, whose callback also builds the reply, so the client gets the values as
 * that write left them. The GET routes build theirs with the same functions, which keeps both
 * answers alike. Changes to the LAN settings are passed on to LanControl after the write, and the
 * LAN routes return its status together with the token.
 */
#include "api/json_body.h"
#include "api/lan_server.h"
#include "api/routes.h"
#include "base/log.h"

namespace vornell::api {
namespace {

using OrderedJson = nlohmann::ordered_json;

// ordered_json keeps the keys in the order they are added, here and in the builders below; a plain
// nlohmann::json would sort them by name.
OrderedJson keybinds_json(const EngineState& s) {
  OrderedJson out;
  out["toggle_delay"] = s.keybind_toggle_delay;
  out["skip_live"] = s.keybind_skip_live;
  out["overlay_toggle"] = s.keybind_overlay_toggle;
  out["toggle_delay_ms"] = s.hk_toggle_delay_ms;
  out["dump"] = s.keybind_dump;
  return out;
}

OrderedJson overlay_json(const EngineState& s) {
  OrderedJson out;
  out["style"] = s.overlay_style;
  out["bg_opacity"] = s.overlay_bg_opacity;
  out["color"] = s.overlay_color;
  out["show_badge"] = s.overlay_show_badge;
  out["show_popup"] = s.overlay_show_popup;
  out["show_icon"] = s.overlay_show_icon;
  out["show_dump"] = s.overlay_show_dump;
  return out;
}

OrderedJson prefs_json(const EngineState& s) {
  OrderedJson out;
  out["main_always_on_top"] = s.main_always_on_top;
  out["keybind_overlay_action"] = s.keybind_overlay_action;
  out["run_at_startup"] = s.run_at_startup;
  out["finish_tail"] = s.finish_tail;
  out["dump_secs"] = s.dump_secs;
  out["lan_control"] = s.lan_control;
  out["lan_port"] = s.lan_port;
  return out;
}

// An empty error is sent as null, so the key is present in every answer and a client can test it
// without comparing strings.
OrderedJson lan_json(const LanStatus& st, const std::string& token) {
  OrderedJson out;
  out["enabled"] = st.enabled;
  out["port"] = st.port;
  out["listening"] = st.listening;
  out["error"] = st.error.empty() ? OrderedJson(nullptr) : OrderedJson(st.error);
  out["token"] = token;
  out["addresses"] = st.addresses;
  return out;
}

}  // namespace

Response get_keybinds_route(ApiContext& ctx, const Request&) {
  return json_response(ctx.state.read(keybinds_json));
}

// A partial update: a field left out keeps its stored value, so {"dump": "F9"} changes that key
// alone. The reply still holds all five.
Response post_keybinds_route(ApiContext& ctx, const Request& req) {
  auto body = read_json_body(req, "KeybindRequest",
                             {{"toggle_delay", FieldType::string, Presence::optional},
                              {"skip_live", FieldType::string, Presence::optional},
                              {"overlay_toggle", FieldType::string, Presence::optional},
                              {"toggle_delay_ms", FieldType::u64, Presence::optional},
                              {"dump", FieldType::string, Presence::optional}});
  // Must come before the next line, which dereferences `fields`; the same order holds in the other
  // POST routes.
  if (body.rejection) return std::move(*body.rejection);
  const JsonFields& f = *body.fields;
  // The hotkeys are not re-registered here: the settings page asks the shell for that next.
  OrderedJson stored = ctx.state.write_and_save([&](EngineState& s) {
    if (f.has("toggle_delay")) s.keybind_toggle_delay = f.text("toggle_delay");
    if (f.has("skip_live")) s.keybind_skip_live = f.text("skip_live");
    if (f.has("overlay_toggle")) s.keybind_overlay_toggle = f.text("overlay_toggle");
    if (f.has("toggle_delay_ms")) s.hk_toggle_delay_ms = f.number("toggle_delay_ms");
    if (f.has("dump")) s.keybind_dump = f.text("dump");
    return keybinds_json(s);
  });
  // Logs from the returned snapshot rather than the state, so another request's later write cannot
  // slip into the line.
  log_info("Keybinds updated: toggle=", stored["toggle_delay"].get<std::string>(),
           ", skip=", stored["skip_live"].get<std::string>(),
           ", overlay=", stored["overlay_toggle"].get<std::string>());
  return json_response(stored);
}

Response get_overlay_route(ApiContext& ctx, const Request&) {
  return json_response(ctx.state.read(overlay_json));
}

// Unlike the keybinds and general preferences, this replaces the whole overlay configuration. A
// body with only `style` and `bg_opacity` also sets the color back to "purple", turns the badge,
// popup and icon on and turns `show_dump` off, whatever was stored before. A client that wants to
// keep those values has to send them along.
Response post_overlay_route(ApiContext& ctx, const Request& req) {
  auto body = read_json_body(req, "OverlayConfig",
                             {{"style", FieldType::string, Presence::required},
                              {"bg_opacity", FieldType::u32, Presence::required},
                              {"color", FieldType::string, Presence::defaulted},
                              {"show_badge", FieldType::boolean, Presence::defaulted},
                              {"show_popup", FieldType::boolean, Presence::defaulted},
                              {"show_icon", FieldType::boolean, Presence::defaulted},
                              {"show_dump", FieldType::boolean, Presence::defaulted}});
  if (body.rejection) return std::move(*body.rejection);
  const JsonFields& f = *body.fields;
  OrderedJson stored = ctx.state.write_and_save([&](EngineState& s) {
    s.overlay_style = f.text("style");
    // number() serves the u64 fields too, so the value is narrowed here; the u32 declared for the
    // field above is what keeps it in range.
    s.overlay_bg_opacity = static_cast<uint32_t>(f.number("bg_opacity"));
    s.overlay_color = f.text_or("color", "purple");
    s.overlay_show_badge = f.flag_or("show_badge", true);
    s.overlay_show_popup = f.flag_or("show_popup", true);
    s.overlay_show_icon = f.flag_or("show_icon", true);
    s.overlay_show_dump = f.flag_or("show_dump", false);
    return overlay_json(s);
  });
  return json_response(stored);
}

Response get_prefs_route(ApiContext& ctx, const Request&) {
  return json_response(ctx.state.read(prefs_json));
}

// A partial update like the keybinds. The range checks run before anything is written, so one bad
// value refuses the whole request and the valid fields beside it are not stored either.
Response post_prefs_route(ApiContext& ctx, const Request& req) {
  auto body = read_json_body(req, "PrefsRequest",
                             {{"main_always_on_top", FieldType::boolean, Presence::optional},
                              {"keybind_overlay_action", FieldType::string, Presence::optional},
                              {"run_at_startup", FieldType::boolean, Presence::optional},
                              {"finish_tail", FieldType::boolean, Presence::optional},
                              {"dump_secs", FieldType::u32, Presence::optional},
                              {"lan_control", FieldType::boolean, Presence::optional},
                              {"lan_port", FieldType::u32, Presence::optional}});
  if (body.rejection) return std::move(*body.rejection);
  if (auto refusal = refuse_bad_dump_length(*body.fields, "dump_secs")) return std::move(*refusal);
  const JsonFields& f = *body.fields;
  // `lan_port` is read as u32 so that a number too large for a port still reaches this check.
  // Narrowed unchecked to 16 bits, 70000 would turn into 4464 and look like a valid port.
  if (f.has("lan_port") && !lan_port_allowed(f.number("lan_port"))) {
    return text_response(http::status::unprocessable_entity,
                         "lan_port must be from 1024 to 65535, and not 3000 or 1935 (vornell "
                         "uses those itself)");
  }
  // Before the shell exists the window and start-up effects are skipped; the preference is stored.
  auto shell = ctx.desktop.get();
  OrderedJson stored = ctx.state.write_and_save([&](EngineState& s) {
    if (f.has("main_always_on_top")) {
      s.main_always_on_top = f.flag("main_always_on_top");
      // Uses the value just assigned, so the window follows what is being stored. A request
      // without the field leaves the window alone.
      if (shell) (*shell)->set_main_always_on_top(s.main_always_on_top);
    }
    if (f.has("keybind_overlay_action"))
      s.keybind_overlay_action = f.text("keybind_overlay_action");
    if (f.has("run_at_startup")) {
      s.run_at_startup = f.flag("run_at_startup");
      if (shell) (*shell)->set_autostart(s.run_at_startup);
    }
    if (f.has("finish_tail")) s.finish_tail = f.flag("finish_tail");
    if (f.has("dump_secs")) s.dump_secs = static_cast<uint32_t>(f.number("dump_secs"));
    if (f.has("lan_control")) s.lan_control = f.flag("lan_control");
    // Loses nothing: values above 65535 were refused before the write.
    if (f.has("lan_port")) s.lan_port = static_cast<uint16_t>(f.number("lan_port"));
    return prefs_json(s);
  });
  // At once, no restart: the listener starts, stops or moves before the answer goes out, so the
  // settings page can show how it went.
  if ((f.has("lan_control") || f.has("lan_port")) && ctx.lan) ctx.lan->follow_settings();
  return json_response(stored);
}

Response get_features_route(ApiContext& ctx, const Request&) {
  OrderedJson out;
  out["tiktok"] = false;
  // Only when there is something to say: the settings page shows it above the destinations.
  if (auto notice = ctx.ffmpeg_notice.get(); notice && !notice->empty()) {
    out["ffmpeg_notice"] = *notice;
  }
  return json_response(out);
}

// Answers 404 when no LanControl is attached to the context. The answer carries the LAN token
// itself, so a caller of this route learns it.
Response get_lan_route(ApiContext& ctx, const Request&) {
  if (!ctx.lan) return text_response(http::status::not_found, "Not Found");
  // The token first: it may be made now, the first time anyone asks.
  std::string token = ctx.tokens.lan_token();
  return json_response(lan_json(ctx.lan->status(), token));
}

// On failure the answer is a 500 with the reason. On success it is the full LAN status, so the
// page gets the new token without asking again. The listener is not restarted: LanHandling asks
// for the accepted tokens at every check.
Response renew_lan_token_route(ApiContext& ctx, const Request& req) {
  auto renewed = ctx.tokens.renew_lan_token();
  if (!renewed) {
    return text_response(
        http::status::internal_server_error,
        "the new LAN token could not be stored, so the old one stays: " + renewed.error());
  }
  log_info("LAN control: a new token was made; the old one no longer opens anything");
  return get_lan_route(ctx, req);
}

}  // namespace vornell::api
