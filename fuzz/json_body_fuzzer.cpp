// The request-body rules of the local API, on one record with a field of every type and presence.
//
// Input: byte 0 chooses the content type (low 3 bits: one of kContentTypes; bit 3 set: the content
// type is the text up to the first newline of the rest) and whether the server found the body too
// large (bit 4). The rest is the body.
//
// Checked against nlohmann's own reading of the body: the answer's status follows the fixed order
// (415, 413, 400, 422); an accepted record has exactly the fields the JSON has, with the same
// values, no repeated known key, no wrong type and nothing required missing; and everything that
// breaks one of those rules is refused with 422.

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "api/json_body.h"
#include "fuzz_check.h"

using namespace vornell::api;
using Json = nlohmann::json;

namespace {

constexpr const char* kContentTypes[] = {"application/json",   "application/json; charset=utf-8",
                                         " Application/JSON ", "application/vnd.api+json",
                                         "text/plain",         "application/+json",
                                         "application/json/x", nullptr};

const std::initializer_list<FieldSpec> kFields = {
    {"name", FieldType::string, Presence::required},
    {"count", FieldType::u32, Presence::required},
    {"enabled", FieldType::boolean, Presence::defaulted},
    {"opacity", FieldType::u32, Presence::defaulted},
    {"input", FieldType::string, Presence::defaulted},
    {"delay_ms", FieldType::u64, Presence::optional},
    {"delta_ms", FieldType::i64, Presence::optional},
    {"note", FieldType::string, Presence::optional},
    {"cloaked", FieldType::boolean, Presence::optional},
};

bool type_matches(const Json& v, FieldType type) {
  switch (type) {
    case FieldType::string:
      return v.is_string();
    case FieldType::boolean:
      return v.is_boolean();
    case FieldType::u32:
      return v.is_number_unsigned() && v.get<uint64_t>() <= UINT32_MAX;
    case FieldType::u64:
      return v.is_number_unsigned();
    case FieldType::i64:
      // Any whole number that fits in 64 signed bits (nlohmann keeps larger ones unsigned).
      return v.is_number_integer() &&
             (!v.is_number_unsigned() || v.get<uint64_t>() <= uint64_t{INT64_MAX});
  }
  return false;
}

// Whether the record should be accepted, as read by nlohmann (which keeps the last of repeated
// keys, so the top-level keys are counted on the side).
bool model_accepts(const Json& root, const std::map<std::string, int>& top_keys) {
  if (!root.is_object()) return false;
  for (const FieldSpec& spec : kFields) {
    std::string name(spec.name);
    auto count = top_keys.find(name);
    if (count == top_keys.end()) {
      if (spec.presence == Presence::required) return false;
      continue;
    }
    if (count->second > 1) return false;
    const Json& v = root.at(name);
    if (v.is_null() && spec.presence == Presence::optional) continue;
    if (!type_matches(v, spec.type)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  Request req;
  req.http.method(http::verb::post);
  req.http.target("/api/record");
  std::optional<std::string> content_type;
  if (data[0] & 8) {
    auto newline = rest.find('\n');
    if (newline == std::string::npos) return 0;
    content_type = rest.substr(0, newline);
    rest.erase(0, newline + 1);
  } else if (const char* chosen = kContentTypes[data[0] & 7]) {
    content_type = chosen;
  }
  if (content_type) {
    // Beast refuses header values it could not send; a request with one never reaches a handler.
    if (content_type->find_first_of("\r\n") != std::string::npos) return 0;
    req.http.set(http::field::content_type, *content_type);
  }
  req.body_too_large = (data[0] & 16) != 0;
  req.http.body() = rest;

  JsonBody body = read_json_body(req, "Record", kFields);
  FUZZ_CHECK(body.fields.has_value() != body.rejection.has_value());

  unsigned expected_status;
  std::map<std::string, int> top_keys;
  Json root;
  if (!content_type || !is_json_content_type(*content_type)) {
    expected_status = 415;
  } else if (req.body_too_large) {
    expected_status = 413;
  } else {
    bool syntax_ok = true;
    try {
      root = Json::parse(rest, [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::key && depth == 1) ++top_keys[parsed.get<std::string>()];
        return true;
      });
    } catch (const Json::exception&) {
      syntax_ok = false;
    }
    expected_status = !syntax_ok ? 400 : model_accepts(root, top_keys) ? 200 : 422;
  }

  if (body.rejection) {
    unsigned status = body.rejection->result_int();
    if (status != expected_status) {
      std::fprintf(stderr, "status %u, expected %u: %s\n", status, expected_status,
                   body.rejection->body().c_str());
    }
    FUZZ_CHECK(status == expected_status);
    FUZZ_CHECK(!body.rejection->body().empty());
    return 0;
  }

  FUZZ_CHECK(expected_status == 200);
  const JsonFields& fields = *body.fields;
  for (const FieldSpec& spec : kFields) {
    std::string name(spec.name);
    bool present = top_keys.count(name) > 0 && !root.at(name).is_null();
    FUZZ_CHECK(fields.has(spec.name) == present);
    if (!present) continue;
    const Json& v = root.at(name);
    switch (spec.type) {
      case FieldType::string:
        FUZZ_CHECK(fields.text(spec.name) == v.get<std::string>());
        break;
      case FieldType::boolean:
        FUZZ_CHECK(fields.flag(spec.name) == v.get<bool>());
        break;
      case FieldType::u32:
      case FieldType::u64:
        FUZZ_CHECK(fields.number(spec.name) == v.get<uint64_t>());
        break;
      case FieldType::i64:
        FUZZ_CHECK(fields.signed_number(spec.name) == v.get<int64_t>());
        break;
    }
  }
  return 0;
}
