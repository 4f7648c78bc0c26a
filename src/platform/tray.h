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
  // The item that a secondary activation of the icon (a middle click, where the host passes it on)
  // triggers; empty for none.
  std::string secondary_activation_item;
};

class Tray {
 public:
  virtual ~Tray() = default;
};

// `on_item` receives the id of the chosen item. A desktop without a tray host is not an error: the
// icon is then simply not shown.
std::unique_ptr<Tray> create_tray(const TrayOptions& options,
                                  std::function<void(const std::string& item_id)> on_item);

}  // namespace vornell::platform
