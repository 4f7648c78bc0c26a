/*
 * Turns the settings part of EngineState into JSON text and back, and keeps that text in one file.
 * Loading reads the file and parses it strictly; an absent or unusable file gives the defaults,
 * and unusable text is first copied aside. The readers throw Unusable at the first fault and
 * parse_settings turns that into an Error, so a half-read state never gets out. Saving runs the
 * other way and reports failure by its return value. A new setting needs a line in both
 * serialize_settings and parse_settings, and an optional read there if files without it are still
 * to load.
 */
#include "state/settings_file.h"

#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "state/engine_state.h"

namespace vornell {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Raised inside the parser to give up on the whole file; caught in parse_settings.
struct Unusable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// nlohmann keeps the last of two equal keys; the file format treats a repeated key as a fault, so
// the parse callback tracks the keys seen in every open object.
Json parse_rejecting_duplicates(std::string_view text) {
  // One set for each object still open, innermost last. Two destinations may therefore each have
  // an "id", while a second "id" inside one of them is refused.
  std::vector<std::set<std::string>> open_objects;
  auto callback = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        // Unusable is not a Json::exception, so it passes the catch below with its own message.
        if (!open_objects.back().insert(parsed.get<std::string>()).second) {
          throw Unusable("duplicate key \"" + parsed.get<std::string>() + "\"");
        }
        break;
      default:
        break;
    }
    // The callback only watches: returning false would drop the value from the result.
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), callback);
  } catch (const Json::exception& e) {
    // Not only syntax: a number beyond a double (1e400) is an out_of_range error.
    throw Unusable(e.what());
  }
}

// The pointer refers into `object` and is good only while that lives. A key whose value is null
// counts as present, so "dump_secs": null fails the reader's type check instead of giving the
// default.
const Json* find(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const Json& require(const Json& object, const char* key) {
  const Json* value = find(object, key);
  if (!value) throw Unusable(std::string("missing key \"") + key + "\"");
  return *value;
}

// Always throws. The readers depend on that: after a failed check their code goes straight on to
// use the value as the right type.
void wrong_type(const char* key, const char* expected) {
  throw Unusable(std::string("\"") + key + "\" is not " + expected);
}

bool read_bool(const Json& v, const char* key) {
  if (!v.is_boolean()) wrong_type(key, "true or false");
  return v.get<bool>();
}

std::string read_text(const Json& v, const char* key) {
  if (!v.is_string()) wrong_type(key, "a string");
  return v.get<std::string>();
}

// Whole non-negative numbers only: 60.0, -1 and values past the field's range make the file
// unusable.
template <typename Unsigned>
Unsigned read_unsigned(const Json& v, const char* key) {
  // The parser stores 5 as unsigned; the second test also admits a signed value that is not
  // negative. 60.0 is stored as floating point and fails both.
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) {
    wrong_type(key, "a whole non-negative number");
  }
  auto value = v.get<uint64_t>();
  // Compared in 64 bits, before narrowing: 70000 for a 16-bit field is refused instead of wrapping
  // round to 4464.
  if (value > std::numeric_limits<Unsigned>::max()) wrong_type(key, "in range");
  return static_cast<Unsigned>(value);
}

// Reads an optional key into `field` when present, leaving the "if missing" value otherwise.
template <typename T, typename Reader>
void read_optional(const Json& object, const char* key, T& field, Reader reader) {
  if (const Json* v = find(object, key)) field = reader(*v, key);
}

// The key is handed to the reader as well, so that its error can name it.
template <typename T, typename Reader>
void read_required(const Json& object, const char* key, T& field, Reader reader) {
  field = reader(require(object, key), key);
}

// One bad field here rejects the whole file, not just this destination. An absent "input" keeps
// the struct's primary input; an empty one stays empty and is resolved by effective_input.
StreamDestination read_destination(const Json& v) {
  if (!v.is_object()) throw Unusable("a destination is not an object");
  StreamDestination d;
  read_required(v, "id", d.id, read_text);
  read_required(v, "name", d.name, read_text);
  read_required(v, "platform", d.platform, read_text);
  read_required(v, "url", d.url, read_text);
  read_required(v, "enabled", d.enabled, read_bool);
  read_optional(v, "input", d.input, read_text);
  read_optional(v, "cloaked", d.cloaked, read_bool);
  // Files of earlier versions carried the key in the clear; start-up moves it to the credential
  // store.
  read_optional(v, "key", d.key, read_text);
  // "key_set" is written for the pages but never read: the flag is computed from the credential
  // store.
  return d;
}

}  // namespace

// Takes the first base that passes its test and adds vornell/settings.json, so with only
// HOME=/home/a the result is /home/a/.config/vornell/settings.json. A value that fails falls
// through to the next: a relative XDG_CONFIG_HOME is passed over in favour of HOME.
std::filesystem::path settings_path(const EnvLookup& env,
                                    const std::optional<std::filesystem::path>& executable_dir) {
  std::filesystem::path base;
  auto appdata = env("APPDATA");
  auto xdg = env("XDG_CONFIG_HOME");
  auto home = env("HOME");
  // Paths from text only through platform::path_from_utf8: on Windows a plain std::string would be
  // read in the C locale, and a profile such as "C:\Users\José" would become another folder.
  if (appdata && !appdata->empty() && valid_utf8(*appdata)) {
    base = platform::path_from_utf8(*appdata);
  } else if (xdg && !xdg->empty() && platform::path_from_utf8(*xdg).is_absolute()) {
    base = platform::path_from_utf8(*xdg);
  } else if (home && !home->empty()) {
    base = platform::path_from_utf8(*home) / ".config";
  } else if (executable_dir) {
    base = *executable_dir;
  } else {
    base = ".";
  }
  auto folder = base / "vornell";
  // Best effort: the path is returned even when the folder cannot be made. SettingsFile::save
  // creates its file's folder again before each write.
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return folder / "settings.json";
}

std::filesystem::path settings_path() {
  return settings_path(platform::env_var, platform::executable_dir());
}

// OrderedJson keeps the keys in the order they are added here, where Json would sort them by name.
std::string serialize_settings(const EngineState& s) {
  OrderedJson destinations = OrderedJson::array();
  for (const auto& d : s.destinations) {
    OrderedJson record;
    record["id"] = d.id;
    record["name"] = d.name;
    record["platform"] = d.platform;
    record["url"] = d.url;
    // Written as false whatever d.key_set holds, and not read back by read_destination. d.key
    // itself is left out of the record.
    record["key_set"] = false;
    record["enabled"] = d.enabled;
    record["input"] = d.input;
    record["cloaked"] = d.cloaked;
    destinations.push_back(std::move(record));
  }
  OrderedJson out;
  out["protective_buffer_secs"] = s.protective_buffer_secs;
  out["chatbot_publish_enabled"] = s.chatbot_publish_enabled;
  out["keybind_toggle_delay"] = s.keybind_toggle_delay;
  out["keybind_skip_live"] = s.keybind_skip_live;
  out["keybind_overlay_toggle"] = s.keybind_overlay_toggle;
  out["hk_toggle_delay_ms"] = s.hk_toggle_delay_ms;
  out["main_always_on_top"] = s.main_always_on_top;
  out["keybind_overlay_action"] = s.keybind_overlay_action;
  out["run_at_startup"] = s.run_at_startup;
  out["overlay_style"] = s.overlay_style;
  out["overlay_bg_opacity"] = s.overlay_bg_opacity;
  out["overlay_color"] = s.overlay_color;
  out["overlay_show_badge"] = s.overlay_show_badge;
  out["overlay_show_popup"] = s.overlay_show_popup;
  out["overlay_show_icon"] = s.overlay_show_icon;
  out["destinations"] = std::move(destinations);
  out["vertical_enabled"] = s.vertical_enabled;
  out["vertical_port"] = s.vertical_port;
  out["finish_tail"] = s.finish_tail;
  out["dump_secs"] = s.dump_secs;
  out["keybind_dump"] = s.keybind_dump;
  out["overlay_show_dump"] = s.overlay_show_dump;
  out["lan_control"] = s.lan_control;
  out["lan_port"] = s.lan_port;
  // Throws when a string is not valid UTF-8; SettingsFile::save catches that and reports a failed
  // save.
  return out.dump(2);
}

// Starts from a default EngineState, so an absent optional key keeps its default and the live
// fields are those of a fresh run. Keys it does not know are ignored.
Result<EngineState> parse_settings(std::string_view text) {
  try {
    if (!valid_utf8(text)) throw Unusable("not valid UTF-8");
    Json root = parse_rejecting_duplicates(text);
    if (!root.is_object()) throw Unusable("not a JSON object");

    EngineState s;
    read_optional(root, "protective_buffer_secs", s.protective_buffer_secs,
                  read_unsigned<uint32_t>);
    // Too large a value is lowered, not refused: 900 loads as 300, and 0 stays 0.
    s.protective_buffer_secs = std::min<uint32_t>(s.protective_buffer_secs, 300);
    read_optional(root, "chatbot_publish_enabled", s.chatbot_publish_enabled, read_bool);
    read_required(root, "keybind_toggle_delay", s.keybind_toggle_delay, read_text);
    read_required(root, "keybind_skip_live", s.keybind_skip_live, read_text);
    read_optional(root, "keybind_overlay_toggle", s.keybind_overlay_toggle, read_text);
    read_required(root, "hk_toggle_delay_ms", s.hk_toggle_delay_ms, read_unsigned<uint64_t>);
    read_optional(root, "main_always_on_top", s.main_always_on_top, read_bool);
    read_optional(root, "keybind_overlay_action", s.keybind_overlay_action, read_text);
    read_optional(root, "run_at_startup", s.run_at_startup, read_bool);
    read_required(root, "overlay_style", s.overlay_style, read_text);
    read_required(root, "overlay_bg_opacity", s.overlay_bg_opacity, read_unsigned<uint32_t>);
    read_required(root, "overlay_color", s.overlay_color, read_text);
    read_required(root, "overlay_show_badge", s.overlay_show_badge, read_bool);
    read_required(root, "overlay_show_popup", s.overlay_show_popup, read_bool);
    read_required(root, "overlay_show_icon", s.overlay_show_icon, read_bool);
    // The list must be present but may be empty; destinations keep the order of the file.
    const Json& destinations = require(root, "destinations");
    if (!destinations.is_array()) wrong_type("destinations", "a list");
    for (const Json& d : destinations) s.destinations.push_back(read_destination(d));
    read_optional(root, "vertical_enabled", s.vertical_enabled, read_bool);
    read_optional(root, "vertical_port", s.vertical_port, read_unsigned<uint16_t>);
    read_optional(root, "finish_tail", s.finish_tail, read_bool);
    read_optional(root, "dump_secs", s.dump_secs, read_unsigned<uint32_t>);
    // A length outside the limits moves to the nearer one: 0 becomes 1 and 500 becomes 60.
    s.dump_secs = std::clamp<uint32_t>(s.dump_secs, kMinDumpSecs, kMaxDumpSecs);
    read_optional(root, "keybind_dump", s.keybind_dump, read_text);
    read_optional(root, "overlay_show_dump", s.overlay_show_dump, read_bool);
    read_optional(root, "lan_control", s.lan_control, read_bool);
    // Read as 64 bits so that 70000 gets as far as the port check and gives the default. Read as
    // uint16_t, like vertical_port, it would make the whole file unusable. A negative number or a
    // string still does.
    uint64_t lan_port = s.lan_port;
    read_optional(root, "lan_port", lan_port, read_unsigned<uint64_t>);
    // A port the settings page would have refused (a hand edit): the default rather than a
    // listener on a system port or on one of the program's own.
    s.lan_port = lan_port_allowed(lan_port) ? static_cast<uint16_t>(lan_port) : kDefaultLanPort;
    return s;
  } catch (const Unusable& e) {
    return Error{e.what()};
  }
}

EngineState SettingsFile::load() const {
  auto text = platform::read_file(m_file);
  // No text to be had, as on a first run: defaults, with nothing logged or backed up.
  if (!text) return EngineState{};
  auto parsed = parse_settings(*text);
  if (parsed) return std::move(parsed).value();
  const std::string& reason = parsed.error();

  // settings.json is copied to settings.json.bad. The unusable file stays in place until the next
  // save replaces it, so this copy is what keeps the user's text.
  auto backup = m_file;
  backup += ".bad";
  if (auto error = platform::write_file_atomically(backup, *text)) {
    log_error("settings file ", platform::path_to_utf8(m_file), " is unusable (", reason,
              ") and could not be kept: ", *error, "; starting with defaults");
  } else {
    log_error("settings file ", platform::path_to_utf8(m_file), " is unusable (", reason,
              "); kept a copy at ", platform::path_to_utf8(backup), " and starting with defaults");
  }
  return EngineState{};
}

// SharedState::write_and_save reaches this from a destructor, where an escaping exception would
// end the program; hence the catch, the log line and the bool.
bool SettingsFile::save(const EngineState& state) const {
  std::optional<std::string> error;
  try {
    std::error_code ignored;  // the folder may have been removed while running
    std::filesystem::create_directories(m_file.parent_path(), ignored);
    // The whole text is built before the writer is called, so a failure in serializing leaves the
    // old file as it was.
    std::string text = serialize_settings(state);
    // m_writer, when set, takes the place of the real file writer and answers the same way: an
    // error text on failure, nothing on success.
    error = m_writer ? m_writer(m_file, text) : platform::write_file_atomically(m_file, text);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (error) log_error("settings save failed: ", *error);
  return !error;
}

}  // namespace vornell
