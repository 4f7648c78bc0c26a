#pragma once
// settings.json: where it lives, how it is read (strictly: one fault and the whole file is ignored)
// and how it is written (pretty JSON, two spaces, no trailing newline, replaced atomically).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vornell {

struct EngineState;

// Looks up an environment variable; returns nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// The settings file's location, from the first usable of: APPDATA, XDG_CONFIG_HOME, HOME/.config,
// the executable's folder, "." — then "vornell/settings.json". Creates the "vornell" folder (a
// failure is ignored; the save reports it later).
std::filesystem::path settings_path();
std::filesystem::path settings_path(const EnvLookup& env,
                                    const std::optional<std::filesystem::path>& executable_dir);

// The settings part of the state in its file form.
std::string serialize_settings(const EngineState& state);

// Parses settings.json text over the first-run defaults. On failure says why; the caller then keeps
// the defaults.
Result<EngineState> parse_settings(std::string_view text);

// Puts the serialised settings on disk; an error text, or nullopt on success.
using SettingsWriter =
    std::function<std::optional<std::string>(const std::filesystem::path&, std::string_view)>;

class SettingsFile {
 public:
  // `writer` is for tests (a slow disk); by default the file is replaced atomically.
  explicit SettingsFile(std::filesystem::path file, SettingsWriter writer = {})
      : m_file(std::move(file)), m_writer(std::move(writer)) {}

  const std::filesystem::path& path() const { return m_file; }

  // The state to start with: the defaults, overlaid with the file when it is usable. An unusable
  // file is copied to "settings.json.bad" first, so one typo in a hand edit does not silently take
  // every destination with it when the next save replaces the file.
  EngineState load() const;

  // Replaces the file with the serialised settings (temporary file, fsync, rename): a crash or a
  // full disk leaves either the old file or the new one, never half of one. Returns false (after
  // one line on standard error) when the save failed; the in-memory state is unaffected either way.
  bool save(const EngineState& state) const;

 private:
  std::filesystem::path m_file;
  SettingsWriter m_writer;
};

}  // namespace vornell
