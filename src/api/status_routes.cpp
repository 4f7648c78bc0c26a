/*
 * Turns engine state into answers and control requests into engine calls. The POST routes that
 * take a body read it with read_json_body, return its rejection at once if there is one, and
 * otherwise call one engine function. Their answer is built from the status that call returns, so
 * the caller sees the result without asking again. status_json and buffer_json set the key names
 * for all the JSON answers here.
 */
#include <algorithm>
#include <string_view>
#include <vector>

#include "api/json_body.h"
#include "api/routes.h"

namespace vornell::api {

// ordered_json keeps insertion order, so these lines set the order of the answer. The keys are
// also the names that "fields=" accepts: a key added here can be asked for at once, and a renamed
// one makes old queries fail with 400.
nlohmann::ordered_json status_json(const EngineStatus& s) {
  nlohmann::ordered_json out;
  out["is_connected"] = s.is_connected;
  out["delay_ms"] = s.delay_ms;
  out["packets_in"] = s.packets_in;
  out["packets_out"] = s.packets_out;
  out["status"] = s.status;
  out["uptime_secs"] = s.uptime_secs;
  out["build_progress"] = s.build_progress;
  out["target_delay_ms"] = s.target_delay_ms;
  out["mode"] = s.mode;
  out["measured_bitrate_bps"] = s.measured_bitrate_bps;
  out["protective_buffer_secs"] = s.protective_buffer_secs;
  out["buffer_filled_secs"] = s.buffer_filled_secs;
  out["tail_remaining_ms"] = s.tail_remaining_ms;
  out["grace_remaining_ms"] = s.grace_remaining_ms;
  out["dump_count"] = s.dump_count;
  out["last_dump_ms"] = s.last_dump_ms;
  out["last_dump_age_ms"] = s.last_dump_age_ms;
  return out;
}

nlohmann::ordered_json buffer_json(const BufferStatus& b) {
  nlohmann::ordered_json out;
  out["protective_buffer_secs"] = b.protective_buffer_secs;
  out["buffer_filled_secs"] = b.buffer_filled_secs;
  out["measured_bitrate_bps"] = b.measured_bitrate_bps;
  out["max_buffer_secs"] = b.max_buffer_secs;
  return out;
}

// "fields=a,b" keeps only the named fields, in the usual order. A page that long-polls the status
// names what it shows: the counters and the uptime change every second, so with them in the answer
// no request could ever be held (unchanged_answer.h).
Response get_status_route(ApiContext& ctx, const Request& req) {
  nlohmann::ordered_json status = status_json(get_status(ctx.state));
  auto fields = req.query_value("fields");
  if (!fields) return json_response(status);
  std::vector<std::string_view> wanted;
  // The names collected below are views, not copies, so the query value must stay alive until the
  // chosen fields are picked.
  std::string_view rest = *fields;
  while (true) {
    auto comma = rest.find(',');
    // Without a comma, substr takes all that is left. For "delay_ms,mode" the first pass takes
    // "delay_ms" and leaves "mode"; the second finds no comma, takes "mode" and ends the loop.
    std::string_view name = rest.substr(0, comma);
    // An empty name is no key either, so "fields=", "mode," and "mode,,status" are refused with
    // the first message. One bad name refuses the whole request.
    if (!status.contains(name)) {
      return text_response(http::status::bad_request,
                           name.empty() ? std::string("fields must name status fields, "
                                                      "separated by commas")
                                        : "unknown status field: " + std::string(name));
    }
    wanted.push_back(name);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  nlohmann::ordered_json chosen = nlohmann::ordered_json::object();
  // Walks the status and not the wanted names, which keeps the order and drops duplicates:
  // "mode,delay_ms,mode" gives delay_ms, then mode, once each.
  for (auto& [key, value] : status.items()) {
    if (std::find(wanted.begin(), wanted.end(), key) != wanted.end()) chosen[key] = value;
  }
  return json_response(chosen);
}

Response post_delay_route(ApiContext& ctx, const Request& req) {
  auto body = read_json_body(req, "DelayRequest",
                             {{"delay_ms", FieldType::u64, Presence::defaulted},
                              {"delta_ms", FieldType::i64, Presence::defaulted}});
  if (body.rejection) return std::move(*body.rejection);
  const JsonFields& f = *body.fields;
  // Equal means both were given or neither was; past this point exactly one is there.
  if (f.has("delay_ms") == f.has("delta_ms")) {
    return text_response(http::status::unprocessable_entity,
                         "give exactly one of delay_ms (the delay) and delta_ms (a step up or "
                         "down from the delay set)");
  }
  // The step is read as a signed number, so that a negative delta_ms can lower the delay.
  if (f.has("delta_ms"))
    return json_response(status_json(step_delay(ctx.state, f.signed_number("delta_ms"))));
  return json_response(status_json(set_delay(ctx.state, f.number("delay_ms"))));
}

Response post_skip_route(ApiContext& ctx, const Request&) {
  return json_response(status_json(skip_to_live(ctx.state)));
}

Response post_dump_route(ApiContext& ctx, const Request& req) {
  // The Stream Deck and the dock may send no body at all: then the configured length.
  if (req.http.body().empty() && !req.body_too_large) {
    // A body flagged as too large does not take this short way even when it is empty; it goes on
    // to read_json_body.
    return json_response(status_json(dump(ctx.state)));
  }
  auto body = read_json_body(req, "DumpRequest", {{"seconds", FieldType::u32, Presence::optional}});
  if (body.rejection) return std::move(*body.rejection);
  if (auto refusal = refuse_bad_dump_length(*body.fields, "seconds")) return std::move(*refusal);
  // Stays empty when the body leaves out "seconds", which is not the same as zero: a given 0 has
  // already been refused above.
  std::optional<uint32_t> seconds;
  if (body.fields->has("seconds")) seconds = static_cast<uint32_t>(body.fields->number("seconds"));
  return json_response(status_json(dump(ctx.state, seconds)));
}

// An empty result means "go on", both for a missing field and for a good one, so callers that need
// the value must still ask has(). Both bounds are allowed values, and the comparison is made on 64
// bits, before the caller narrows the number.
std::optional<Response> refuse_bad_dump_length(const JsonFields& fields, const char* field) {
  if (!fields.has(field)) return std::nullopt;
  const uint64_t n = fields.number(field);
  if (n >= kMinDumpSecs && n <= kMaxDumpSecs) return std::nullopt;
  return text_response(http::status::bad_request, std::string(field) + " must be from " +
                                                      std::to_string(kMinDumpSecs) + " to " +
                                                      std::to_string(kMaxDumpSecs));
}

Response get_buffer_route(ApiContext& ctx, const Request&) {
  return json_response(buffer_json(get_buffer_status(ctx.state)));
}

Response post_buffer_route(ApiContext& ctx, const Request& req) {
  auto body = read_json_body(req, "BufferRequest",
                             {{"protective_buffer_secs", FieldType::u32, Presence::required}});
  if (body.rejection) return std::move(*body.rejection);
  // The field is declared u32 above, which is what this narrowing relies on.
  auto secs = static_cast<uint32_t>(body.fields->number("protective_buffer_secs"));
  return json_response(buffer_json(set_protective_buffer(ctx.state, secs)));
}

Response get_chatbot_route(ApiContext& ctx, const Request&) {
  // The line is made inside one read of the state, so that connection, tail, mode and delay belong
  // together. The return type is spelled out because the branches return both literals and a
  // std::string.
  std::string line = ctx.state.read([](const EngineState& s) -> std::string {
    // Viewers still watch the delayed tail after the encoder stopped.
    if (!s.is_connected && s.tail_remaining_ms == 0) return "Offline";
    // Tested after the offline case, so a stopped encoder with no tail left says "Offline" even in
    // live mode.
    if (s.mode == mode::live) return "Live";
    // Shows the target delay, not the current one, in whole seconds rounded down: 12500 ms gives
    // "12s".
    return "Vornell " + std::to_string(s.target_delay_ms / 1000) + "s";
  });
  return text_response(http::status::ok, std::move(line));
}

}  // namespace vornell::api
