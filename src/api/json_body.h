#pragma once
// Strict reading of JSON request records. The checks come in a fixed order — content type (415),
// size (413), syntax (400), shape (422) — and all of them before a handler changes anything. Keys a
// record does not know are ignored; a key given twice, a missing required key and a value of the
// wrong type (a negative or fractional number for an unsigned field included) are refused.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/http_types.h"

namespace vornell::api {

enum class FieldType { string, boolean, u32, u64, i64 };

enum class Presence {
  required,   // missing: refused
  defaulted,  // missing: the handler's default; null: refused
  optional,   // missing or null: absent
};

struct FieldSpec {
  std::string_view name;
  FieldType type;
  Presence presence;
};

// The fields of one request record that were present (and not null).
class JsonFields {
 public:
  bool has(std::string_view name) const { return m_values.count(std::string(name)) > 0; }
  const std::string& text(std::string_view name) const;
  bool flag(std::string_view name) const;
  uint64_t number(std::string_view name) const;
  int64_t signed_number(std::string_view name) const;  // an i64 field

  std::string text_or(std::string_view name, std::string fallback) const {
    return has(name) ? text(name) : fallback;
  }
  bool flag_or(std::string_view name, bool fallback) const {
    return has(name) ? flag(name) : fallback;
  }

 private:
  friend class JsonRecordReader;
  std::map<std::string, std::variant<std::string, bool, uint64_t, int64_t>, std::less<>> m_values;
};

struct JsonBody {
  std::optional<JsonFields> fields;   // set when the body was accepted
  std::optional<Response> rejection;  // set otherwise
};

// Reads the request's body as the record `record_name` with the given fields.
JsonBody read_json_body(const Request& req, std::string_view record_name,
                        std::initializer_list<FieldSpec> fields);

// True for "application/json" and every "application/...+json", parameters allowed.
bool is_json_content_type(std::string_view content_type);

// Size limit of request bodies: far above the largest record (a destination, well under 4 KB),
// low enough that a stray upload cannot make the server hold much memory.
inline constexpr uint64_t kBodyLimit = 2 * 1024 * 1024;

}  // namespace vornell::api
