// Global shortcuts on X11: a passive key grab on the root window for each shortcut, over a display
// connection of our own (so GTK's connection and its error handling stay untouched). The grab is
// made once per lock-key state as well (Caps Lock, Num Lock, both): X matches the modifier state
// exactly, and a streamer with Num Lock on must not lose the hotkeys.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "platform/global_hotkeys.h"
#include "platform/linux/x11_keys.h"

namespace vornell::platform {
namespace {

constexpr unsigned kRelevantModifiers = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// Collects the first X error on one display while it is alive. Xlib has one process-wide error
// handler; errors of other displays go on to the handler that was installed before (GTK's).
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display) {
    s_display = display;
    s_error = 0;
    s_previous = XSetErrorHandler(&ErrorTrap::handle);
  }
  ~ErrorTrap() {
    XSetErrorHandler(s_previous);
    s_display = nullptr;
  }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  int error() const { return s_error; }

 private:
  static int handle(Display* display, XErrorEvent* event) {
    if (display == s_display) {
      if (s_error == 0) s_error = event->error_code;
      return 0;
    }
    return s_previous ? s_previous(display, event) : 0;
  }

  static inline Display* s_display = nullptr;
  static inline int s_error = 0;
  static inline XErrorHandler s_previous = nullptr;
};

class X11GlobalShortcuts final : public GlobalShortcuts {
 public:
  explicit X11GlobalShortcuts(Callback callback) : m_callback(std::move(callback)) {
    m_display = XOpenDisplay(nullptr);
    if (!m_display) {
      const char* name = std::getenv("DISPLAY");
      m_unavailable = name && *name ? std::string("cannot open the X display '") + name + "'"
                                    : std::string("no X display (DISPLAY is not set)");
      return;
    }
    m_root = DefaultRootWindow(m_display);
    // Held keys then repeat as presses without releases in between, which tells a repeat from a
    // new press.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(m_display, True, &supported);
    m_numlock = numlock_mask();
  }

  ~X11GlobalShortcuts() override {
    if (!m_display) return;
    unregister_all();
    XCloseDisplay(m_display);
  }

  void unregister_all() override {
    if (!m_display) return;
    ErrorTrap trap(m_display);
    for (const auto& [id, grab] : m_grabs) {
      for (unsigned variant : lock_variants()) {
        XUngrabKey(m_display, grab.keycode, grab.modifiers | variant, m_root);
      }
    }
    XSync(m_display, False);
    m_grabs.clear();
    m_down.clear();
  }

  ShortcutParse parse(const std::string& combo) const override { return x11::parse_combo(combo); }

  std::optional<std::string> register_shortcut(const Shortcut& shortcut) override {
    if (!m_display) return m_unavailable;
    if (m_grabs.count(shortcut.id)) return shortcut.combo + " is already registered";
    KeyCode keycode = XKeysymToKeycode(m_display, shortcut.key);
    if (keycode == 0) return "no key on this keyboard for " + shortcut.combo;

    ErrorTrap trap(m_display);
    for (unsigned variant : lock_variants()) {
      XGrabKey(m_display, keycode, shortcut.modifiers | variant, m_root, False, GrabModeAsync,
               GrabModeAsync);
    }
    XSync(m_display, False);
    if (int code = trap.error()) {
      for (unsigned variant : lock_variants()) {
        XUngrabKey(m_display, keycode, shortcut.modifiers | variant, m_root);
      }
      XSync(m_display, False);
      char text[256] = {};
      XGetErrorText(m_display, code, text, sizeof text);
      if (code == BadAccess) return shortcut.combo + " is taken by another program (" + text + ")";
      return std::string("X error: ") + text;
    }
    m_grabs[shortcut.id] = Grab{keycode, shortcut.modifiers};
    return std::nullopt;
  }

  int event_fd() const override { return m_display ? ConnectionNumber(m_display) : -1; }

  void process_events() override {
    if (!m_display) return;
    while (XPending(m_display) > 0) {
      XEvent event;
      XNextEvent(m_display, &event);
      if (event.type == KeyPress) {
        on_press(event.xkey);
      } else if (event.type == KeyRelease) {
        on_release(event.xkey);
      }
    }
  }

 private:
  struct Grab {
    KeyCode keycode;
    unsigned modifiers;
  };

  void on_press(const XKeyEvent& key) {
    const unsigned modifiers = key.state & kRelevantModifiers;
    for (const auto& [id, grab] : m_grabs) {
      if (grab.keycode != key.keycode || grab.modifiers != modifiers) continue;
      // A press while the key is already down is the key repeating.
      if (!m_down.emplace(key.keycode, id).second) return;
      m_callback(id, true);
      return;
    }
  }

  void on_release(const XKeyEvent& key) {
    // Matched by the key alone: the modifiers may have been let go first.
    auto down = m_down.find(key.keycode);
    if (down == m_down.end()) return;
    uint32_t id = down->second;
    m_down.erase(down);
    m_callback(id, false);
  }

  std::vector<unsigned> lock_variants() const {
    std::vector<unsigned> variants = {0, LockMask};
    if (m_numlock != 0 && m_numlock != LockMask) {
      variants.push_back(m_numlock);
      variants.push_back(m_numlock | LockMask);
    }
    return variants;
  }

  unsigned numlock_mask() const {
    unsigned mask = 0;
    KeyCode numlock = XKeysymToKeycode(m_display, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(m_display);
    if (!map) return 0;
    for (int modifier = 0; modifier < 8 && numlock != 0; ++modifier) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        if (map->modifiermap[modifier * map->max_keypermod + k] == numlock) mask = 1u << modifier;
      }
    }
    XFreeModifiermap(map);
    return mask;
  }

  Callback m_callback;
  Display* m_display = nullptr;
  Window m_root = 0;
  unsigned m_numlock = 0;
  std::string m_unavailable;
  std::unordered_map<uint32_t, Grab> m_grabs;
  std::unordered_map<KeyCode, uint32_t> m_down;
};

}  // namespace

std::unique_ptr<GlobalShortcuts> system_global_shortcuts(GlobalShortcuts::Callback callback) {
  return std::make_unique<X11GlobalShortcuts>(std::move(callback));
}

}  // namespace vornell::platform
