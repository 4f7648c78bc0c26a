#pragma once
// System-wide keyboard shortcuts: a combo such as "Control+Shift+KeyD" (modifiers "Control",
// "Shift", "Alt", "Super", then one key named by its W3C UI Events code) is registered with the
// desktop, and every press and release of it reaches one callback, wherever the focus is.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vornell::platform {

struct Shortcut {
  // The same combo always gives the same identifier, whatever the order of its modifiers.
  uint32_t id = 0;
  std::string combo;       // as parsed
  unsigned modifiers = 0;  // backend values
  uint32_t key = 0;        // backend value
};

struct ShortcutParse {
  std::optional<Shortcut> shortcut;
  std::string error;  // when there is no shortcut
};

class GlobalShortcuts {
 public:
  // Called for every press and release of a registered shortcut.
  using Callback = std::function<void(uint32_t id, bool pressed)>;

  virtual ~GlobalShortcuts() = default;

  // Releases every shortcut this program registered; errors are ignored.
  virtual void unregister_all() = 0;
  virtual ShortcutParse parse(const std::string& combo) const = 0;
  // Error text (e.g. the combo is held by another program), or nullopt once registered.
  virtual std::optional<std::string> register_shortcut(const Shortcut& shortcut) = 0;

  // The backend's events arrive on this descriptor; when it is readable, call process_events()
  // (both on the thread that registers). -1 when there is nothing to watch.
  virtual int event_fd() const = 0;
  virtual void process_events() = 0;
};

// On X11: grabs on the root window over a display connection of its own. Without a display the
// facility still parses, and registering reports why it cannot work.
std::unique_ptr<GlobalShortcuts> system_global_shortcuts(GlobalShortcuts::Callback callback);

}  // namespace vornell::platform
