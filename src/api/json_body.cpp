/*
 * Turns the body of a request into typed fields, or into a finished refusal that names the place
 * in the text where reading went wrong. The whole text is parsed first, which proves it valid; a
 * lighter scan then walks the same text to find the byte range of each top-level member, because
 * the parsed tree keeps neither positions nor repeated keys. Known members are parsed again from
 * their own range, checked against their FieldSpec and stored in JsonFields. The scan does no
 * checking of its own, so it may run only after the full parse succeeded and the root proved to be
 * an object.
 */
#include "api/json_body.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

namespace vornell::api {
namespace {

using Json = nlohmann::json;

constexpr const char* kWrongContentType = "Expected request with `Content-Type: application/json`";
constexpr const char* kTooLarge = "Failed to buffer the request body: length limit exceeded";
constexpr const char* kSyntaxPrefix = "Failed to parse the request body as JSON: ";
constexpr const char* kShapePrefix = "Failed to deserialize the JSON body into the target type: ";

// A member of the top-level object, located in the body text.
struct Member {
  std::string key;
  size_t key_end;  // just past the key's closing quote
  size_t value_begin;
  size_t value_end;  // just past the value
};

// Walks the top-level object of text that is already known to be valid JSON.
class MemberScanner {
 public:
  explicit MemberScanner(std::string_view text) : m_text(text) {}

  // Returns the members in text order and sets `end` just past the closing brace.
  std::vector<Member> members(size_t& end) {
    std::vector<Member> out;
    skip_ws();
    ++m_pos;  // '{'
    skip_ws();
    if (peek() == '}') {
      end = ++m_pos;
      return out;
    }
    while (true) {
      skip_ws();
      size_t key_begin = m_pos;
      skip_string();
      Member m;
      m.key_end = m_pos;
      m.key = Json::parse(m_text.substr(key_begin, m.key_end - key_begin)).get<std::string>();
      skip_ws();
      ++m_pos;  // ':'
      skip_ws();
      m.value_begin = m_pos;
      skip_value();
      m.value_end = m_pos;
      out.push_back(std::move(m));
      skip_ws();
      // The step past the separator happens for a comma and a brace alike, which leaves m_pos just
      // past the brace on exit.
      if (m_text[m_pos++] == '}') break;  // else ','
    }
    end = m_pos;
    return out;
  }

  // Start of the top-level value (after whitespace and a byte-order mark).
  size_t value_start() {
    if (m_text.substr(0, 3) == "\xEF\xBB\xBF") m_pos = 3;
    skip_ws();
    return m_pos;
  }

 private:
  char peek() const { return m_pos < m_text.size() ? m_text[m_pos] : '\0'; }
  void skip_ws() {
    while (m_pos < m_text.size() && (m_text[m_pos] == ' ' || m_text[m_pos] == '\t' ||
                                     m_text[m_pos] == '\n' || m_text[m_pos] == '\r')) {
      ++m_pos;
    }
  }
  void skip_string() {
    ++m_pos;  // opening quote
    while (m_text[m_pos] != '"') m_pos += m_text[m_pos] == '\\' ? 2 : 1;
    ++m_pos;
  }
  void skip_value() {
    char c = peek();
    if (c == '"') return skip_string();
    if (c == '{' || c == '[') {
      // One counter serves both bracket kinds, since valid text nests them properly. Strings are
      // skipped whole so that a brace inside one, as in {"a":"}"}, is not counted.
      int depth = 0;
      do {
        char d = m_text[m_pos];
        if (d == '"') {
          skip_string();
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') --depth;
        ++m_pos;
      } while (depth > 0);
      return;
    }
    while (m_pos < m_text.size() && !std::strchr(",}] \t\n\r", m_text[m_pos])) ++m_pos;
  }

  std::string_view m_text;
  size_t m_pos = 0;
};

// " at line L column C" for the position just before `offset`, counted like the messages of the
// common JSON readers: lines from 1, columns as bytes consumed on that line.
std::string position(std::string_view text, size_t offset) {
  size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + offset, '\n'));
  auto last_newline = text.substr(0, offset).rfind('\n');
  size_t column = last_newline == std::string_view::npos ? offset : offset - last_newline - 1;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// How a JSON value is named in a type error.
std::string unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "invalid type: null";
    case Json::value_t::boolean:
      return std::string("invalid type: boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
      return "invalid type: integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "invalid type: floating point `" + v.dump() + "`";
    case Json::value_t::string:
      return "invalid type: string " + v.dump();
    case Json::value_t::array:
      return "invalid type: sequence";
    default:
      return "invalid type: map";
  }
}

const char* expected(FieldType type) {
  switch (type) {
    case FieldType::string:
      return "a string";
    case FieldType::boolean:
      return "a boolean";
    case FieldType::u32:
      return "u32";
    case FieldType::u64:
      return "u64";
    case FieldType::i64:
      return "i64";
  }
  return "";
}

Response shape_error(std::string text) {
  return text_response(http::status::unprocessable_entity, kShapePrefix + std::move(text));
}

}  // namespace

// Friend of JsonFields: fills it field by field.
class JsonRecordReader {
 public:
  static void put(JsonFields& fields, std::string name,
                  std::variant<std::string, bool, uint64_t, int64_t> v) {
    fields.m_values.emplace(std::move(name), std::move(v));
  }
};

// The four getters dereference the lookup unchecked, so the field must be present: either required
// by the record or tested with has() first. Asking for another kind than the one stored throws
// std::bad_variant_access; u32 and u64 fields are both held as uint64_t.
const std::string& JsonFields::text(std::string_view name) const {
  return std::get<std::string>(m_values.find(name)->second);
}
bool JsonFields::flag(std::string_view name) const {
  return std::get<bool>(m_values.find(name)->second);
}
uint64_t JsonFields::number(std::string_view name) const {
  return std::get<uint64_t>(m_values.find(name)->second);
}
int64_t JsonFields::signed_number(std::string_view name) const {
  return std::get<int64_t>(m_values.find(name)->second);
}

bool is_json_content_type(std::string_view content_type) {
  // Parameters are cut off before trimming, so "Application/JSON ; charset=utf-8" becomes
  // "application/json".
  std::string essence(content_type.substr(0, content_type.find(';')));
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  essence.erase(essence.begin(), std::find_if(essence.begin(), essence.end(), not_space));
  essence.erase(std::find_if(essence.rbegin(), essence.rend(), not_space).base(), essence.end());
  std::transform(essence.begin(), essence.end(), essence.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  constexpr std::string_view kApplication = "application/";
  if (essence.rfind(kApplication, 0) != 0) return false;
  std::string_view subtype = std::string_view(essence).substr(kApplication.size());
  if (subtype.empty() || subtype.find('/') != std::string_view::npos) return false;
  // The size test demands something before the suffix: "application/problem+json" passes,
  // "application/+json" does not.
  return subtype == "json" || (subtype.size() > 5 && subtype.substr(subtype.size() - 5) == "+json");
}

JsonBody read_json_body(const Request& req, std::string_view record_name,
                        std::initializer_list<FieldSpec> specs) {
  JsonBody result;
  auto content_type = req.header("content-type");
  if (!content_type || !is_json_content_type(*content_type)) {
    result.rejection = text_response(http::status::unsupported_media_type, kWrongContentType);
    return result;
  }
  // Must come before the parse: the body was never read, so parsing would report a syntax error
  // instead of the size.
  if (req.body_too_large) {
    result.rejection = text_response(http::status::payload_too_large, kTooLarge);
    return result;
  }

  const std::string& text = req.http.body();
  Json root;
  try {
    root = Json::parse(text);
  } catch (const Json::exception& e) {
    // The reader's own description, without its internal "[json.exception...] " tag.
    std::string what = e.what();
    if (auto tag_end = what.find("] ");
        what.rfind("[json.exception", 0) == 0 && tag_end != std::string::npos) {
      what.erase(0, tag_end + 2);
    }
    result.rejection = text_response(http::status::bad_request, kSyntaxPrefix + what);
    return result;
  }

  MemberScanner scanner(text);
  size_t start = scanner.value_start();
  if (!root.is_object()) {
    result.rejection = shape_error(unexpected(root) + ", expected struct " +
                                   std::string(record_name) + position(text, start + 1));
    return result;
  }

  size_t end = 0;
  JsonFields fields;
  std::vector<std::string_view> seen;
  for (const Member& member : scanner.members(end)) {
    auto spec = std::find_if(specs.begin(), specs.end(),
                             [&](const FieldSpec& s) { return s.name == member.key; });
    // Unknown keys leave before the duplicate check, so repeating one is not refused.
    if (spec == specs.end()) continue;
    if (std::find(seen.begin(), seen.end(), spec->name) != seen.end()) {
      result.rejection =
          shape_error("duplicate field `" + member.key + "`" + position(text, member.key_end));
      return result;
    }
    // Recorded before the null test below, so an optional key given first as null and then again
    // still counts as a duplicate.
    seen.push_back(spec->name);

    // Taken from this member's own range rather than from `root`, so that the value judged is the
    // one at the reported position.
    Json value =
        Json::parse(text.substr(member.value_begin, member.value_end - member.value_begin));
    auto type_error = [&](std::string what) {
      return shape_error(member.key + ": " + what + ", expected " + expected(spec->type) +
                         position(text, member.value_end));
    };
    if (value.is_null() && spec->presence == Presence::optional) continue;
    switch (spec->type) {
      case FieldType::string:
        if (!value.is_string()) {
          result.rejection = type_error(unexpected(value));
          return result;
        }
        JsonRecordReader::put(fields, member.key, value.get<std::string>());
        break;
      case FieldType::boolean:
        if (!value.is_boolean()) {
          result.rejection = type_error(unexpected(value));
          return result;
        }
        JsonRecordReader::put(fields, member.key, value.get<bool>());
        break;
      case FieldType::u32:
      case FieldType::u64: {
        uint64_t max = spec->type == FieldType::u32 ? UINT32_MAX : UINT64_MAX;
        // The parser keeps integers written without a minus sign as unsigned, and
        // is_number_integer is true for both kinds, so this picks out the signed ones.
        bool negative = value.is_number_integer() && !value.is_number_unsigned();
        // For a u32 field 4294967296 is refused here as an invalid value, while 1.5 falls through
        // to the type error below.
        if (negative || (value.is_number_unsigned() && value.get<uint64_t>() > max)) {
          result.rejection = type_error("invalid value: integer `" + value.dump() + "`");
          return result;
        }
        if (!value.is_number_unsigned()) {
          result.rejection = type_error(unexpected(value));
          return result;
        }
        JsonRecordReader::put(fields, member.key, value.get<uint64_t>());
        break;
      }
      case FieldType::i64: {
        // 9223372036854775808 fits uint64_t but would turn negative in the int64_t conversion
        // below.
        if (value.is_number_unsigned() && value.get<uint64_t>() > INT64_MAX) {
          result.rejection = type_error("invalid value: integer `" + value.dump() + "`");
          return result;
        }
        if (!value.is_number_integer()) {
          result.rejection = type_error(unexpected(value));
          return result;
        }
        JsonRecordReader::put(fields, member.key, value.get<int64_t>());
        break;
      }
    }
  }

  for (const FieldSpec& spec : specs) {
    if (spec.presence == Presence::required &&
        std::find(seen.begin(), seen.end(), spec.name) == seen.end()) {
      result.rejection =
          shape_error("missing field `" + std::string(spec.name) + "`" + position(text, end));
      return result;
    }
  }
  result.fields = std::move(fields);
  return result;
}

}  // namespace vornell::api
