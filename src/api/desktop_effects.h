#pragma once
// What the local API asks of the desktop: the main window's always-on-top and the run-at-startup
// entry. The API owns this interface; the program wires the desktop shell to it.

namespace vornell::api {

class DesktopEffects {
 public:
  virtual ~DesktopEffects() = default;
  // Called while the EngineState write lock is held, so that the window and the stored preference
  // change together: an implementation must not wait for anything that may itself want that lock
  // (post the window call to the UI thread and return).
  virtual void set_main_always_on_top(bool on) = 0;  // window "main"; a missing window is ignored
  virtual void set_autostart(bool on) = 0;           // run-at-startup entry; failures are ignored
};

}  // namespace vornell::api
