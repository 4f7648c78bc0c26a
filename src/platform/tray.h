#pragma once
// The notification-area icon with its menu. Created and used on the UI thread, once the desktop
// exists (desktop.h).

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vornell::platform {

struct TrayItem {
  std::string id;
  std::string text;
};

struct TrayOptions {
  std::string id;
  std::string tooltip;
  std::string icon_png;  // the icon's PNG bytes
  std::vector<TrayItem> items;
};

class Tray {
 public:
  virtual ~Tray() = default;
};

// `on_item` receives the id of the chosen item; `on_activate` a click on the icon itself, where the
// tray host passes one on (a left or middle click, depending on the host). Both are called on the
// UI thread. A desktop without a tray host is not an error: the icon is then simply not shown.
std::unique_ptr<Tray> create_tray(const TrayOptions& options,
                                  std::function<void(const std::string& item_id)> on_item,
                                  std::function<void()> on_activate);

}  // namespace vornell::platform
