// Destinations and their stream keys. The secret store is never asked while the EngineState lock is
// held: a store call can wait on an unlock prompt, and the playout takes that lock every 2 ms. The
// records are copied under the lock and the store is asked afterwards, so an answer still shows the
// state just written.

#include <algorithm>
#include <vector>

#include "api/json_body.h"
#include "api/routes.h"
#include "base/log.h"
#include "base/text.h"
#include "rtmp_engine/destination_url.h"

namespace vornell::api {
namespace {

using OrderedJson = nlohmann::ordered_json;

std::vector<StreamDestination> copy_destinations(const EngineState& s) {
  return s.destinations;
}

// The list as the pages see it: never a key, and key_set from the store at this moment.
Response list_response(ApiContext& ctx, const std::vector<StreamDestination>& records) {
  OrderedJson list = OrderedJson::array();
  for (const auto& d : records) {
    OrderedJson item;
    item["id"] = d.id;
    item["name"] = d.name;
    item["platform"] = d.platform;
    item["url"] = d.url;
    auto stored = ctx.secrets.get_key(d.id);
    item["key_set"] = stored && stored->has_value();
    item["enabled"] = d.enabled;
    item["input"] = d.input;
    item["cloaked"] = d.cloaked;
    list.push_back(std::move(item));
  }
  return json_response(list);
}

Response current_list(ApiContext& ctx) {
  return list_response(ctx, ctx.state.read(copy_destinations));
}

std::string next_destination_id(ApiContext& ctx) {
  std::lock_guard lock(ctx.id_mutex);
  uint64_t id = ctx.now_ms();
  if (ctx.last_destination_id && id <= *ctx.last_destination_id) id = *ctx.last_destination_id + 1;
  ctx.state.read([&](const EngineState& s) {
    auto in_use = [&](uint64_t candidate) {
      std::string text = std::to_string(candidate);
      return std::any_of(s.destinations.begin(), s.destinations.end(),
                         [&](const StreamDestination& d) { return d.id == text; });
    };
    while (in_use(id)) ++id;
  });
  ctx.last_destination_id = id;
  return std::to_string(id);
}

// A refused key is reported to the caller, not only logged: the pages reload the list either way,
// and a 200 with an unchanged list would look like success.
Response store_failure(std::string line) {
  log_error(line);
  return text_response(http::status::internal_server_error, std::move(line));
}

const std::initializer_list<FieldSpec> kDestinationFields = {
    {"name", FieldType::string, Presence::required},
    {"platform", FieldType::string, Presence::required},
    {"url", FieldType::string, Presence::required},
    {"key", FieldType::string, Presence::required},
    {"input", FieldType::string, Presence::defaulted},
    {"cloaked", FieldType::boolean, Presence::defaulted},
};

// A destination's URL becomes an argument of FFmpeg's command line: only an RTMP address may.
// Ghost Window destinations carry a placeholder address and never start a pusher.
std::optional<Response> refuse_bad_url(const JsonFields& f) {
  if (f.text("platform") == "ghost_window") return std::nullopt;
  auto problem = destination_url_problem(f.text("url"));
  if (!problem) return std::nullopt;
  return text_response(http::status::unprocessable_entity, std::move(*problem));
}

}  // namespace

Response get_destinations_route(ApiContext& ctx, const Request&) {
  return current_list(ctx);
}

Response add_destination_route(ApiContext& ctx, const Request& req) {
  auto body = read_json_body(req, "AddDestinationRequest", kDestinationFields);
  if (body.rejection) return std::move(*body.rejection);
  const JsonFields& f = *body.fields;
  if (auto refusal = refuse_bad_url(f)) return std::move(*refusal);

  StreamDestination record;
  record.id = next_destination_id(ctx);
  record.name = f.text("name");
  record.platform = f.text("platform");
  record.url = f.text("url");
  record.key = f.text("key");
  record.input = f.text_or("input", kPrimaryInput);
  record.cloaked = f.flag_or("cloaked", false);
  record.key_set = false;
  record.enabled = true;

  if (!record.key.empty()) {
    if (auto put = ctx.secrets.put_key(record.id, record.key); !put) {
      return store_failure("keystore put_key failed: " + put.error());
    }
  }
  auto records = ctx.state.write_and_save([&](EngineState& s) {
    s.destinations.push_back(std::move(record));
    return s.destinations;
  });
  return list_response(ctx, records);
}

Response update_destination_route(ApiContext& ctx, const Request& req) {
  std::initializer_list<FieldSpec> fields = {
      {"id", FieldType::string, Presence::required},
      {"name", FieldType::string, Presence::required},
      {"platform", FieldType::string, Presence::required},
      {"url", FieldType::string, Presence::required},
      {"key", FieldType::string, Presence::required},
      {"input", FieldType::string, Presence::defaulted},
      {"cloaked", FieldType::boolean, Presence::defaulted},
  };
  auto body = read_json_body(req, "UpdateDestinationRequest", fields);
  if (body.rejection) return std::move(*body.rejection);
  const JsonFields& f = *body.fields;
  if (auto refusal = refuse_bad_url(f)) return std::move(*refusal);
  const std::string& id = f.text("id");
  const std::string& key = f.text("key");

  // The key goes to the store first; the record changes only once the store has it.
  if (!key.empty()) {
    if (auto put = ctx.secrets.put_key(id, key); !put) {
      return store_failure("keystore put_key failed during update: " + put.error());
    }
  }
  auto records = ctx.state.write_and_save([&](EngineState& s) {
    auto it = std::find_if(s.destinations.begin(), s.destinations.end(),
                           [&](const StreamDestination& d) { return d.id == id; });
    if (it != s.destinations.end()) {
      it->name = f.text("name");
      it->platform = f.text("platform");
      it->url = f.text("url");
      if (!key.empty()) it->key = key;  // an empty key keeps the stored one
      it->input = f.text_or("input", kPrimaryInput);
      it->cloaked = f.flag_or("cloaked", false);
    }
    return s.destinations;
  });
  return list_response(ctx, records);
}

Response toggle_destination_route(ApiContext& ctx, const Request& req) {
  auto body = read_json_body(req, "ToggleDestinationRequest",
                             {{"id", FieldType::string, Presence::required},
                              {"enabled", FieldType::boolean, Presence::required}});
  if (body.rejection) return std::move(*body.rejection);
  const std::string& id = body.fields->text("id");
  bool enabled = body.fields->flag("enabled");
  auto records = ctx.state.write_and_save([&](EngineState& s) {
    auto it = std::find_if(s.destinations.begin(), s.destinations.end(),
                           [&](const StreamDestination& d) { return d.id == id; });
    if (it != s.destinations.end()) it->enabled = enabled;
    return s.destinations;
  });
  return list_response(ctx, records);
}

Response delete_destination_route(ApiContext& ctx, const Request& req) {
  auto body = read_json_body(req, "DeleteDestinationRequest",
                             {{"id", FieldType::string, Presence::required}});
  if (body.rejection) return std::move(*body.rejection);
  const std::string& id = body.fields->text("id");
  if (auto deleted = ctx.secrets.delete_key(id); !deleted) {
    log_error("keystore delete_key failed (continuing anyway): ", deleted.error());
  }
  auto records = ctx.state.write_and_save([&](EngineState& s) {
    std::erase_if(s.destinations, [&](const StreamDestination& d) { return d.id == id; });
    return s.destinations;
  });
  return list_response(ctx, records);
}

Response reveal_key_route(ApiContext& ctx, const Request& req) {
  auto body =
      read_json_body(req, "RevealKeyRequest", {{"id", FieldType::string, Presence::required}});
  if (body.rejection) return std::move(*body.rejection);
  const std::string& id = body.fields->text("id");

  auto answer = [](std::string key, bool found) {
    OrderedJson out;
    out["key"] = std::move(key);
    out["found"] = found;
    return json_response(out);
  };
  bool known = ctx.state.read([&](const EngineState& s) {
    return std::any_of(s.destinations.begin(), s.destinations.end(),
                       [&](const StreamDestination& d) { return d.id == id; });
  });
  if (!known) {
    log_error("reveal_key: unknown destination id=", id);
    return answer("", false);
  }
  auto stored = ctx.secrets.get_key(id);
  if (!stored) {
    log_error("reveal_key: keystore read failed for id=", id, ": ", stored.error());
    return answer("", false);
  }
  if (!*stored) {
    log_info("reveal_key: no key stored for id=", id);
    return answer("", false);
  }
  // JSON carries only UTF-8; a key with other bytes (written to the keyring by another program)
  // cannot be shown as it is, and shown with its bytes replaced it would be a different key.
  if (!valid_utf8(**stored)) {
    log_error("reveal_key: stored key for id=", id, " is not valid UTF-8");
    return text_response(http::status::internal_server_error,
                         "the stored stream key is not valid UTF-8 text and cannot be shown; "
                         "enter it again");
  }
  return answer(std::move(**stored), true);
}

}  // namespace vornell::api
