// The tray icon as an Ayatana AppIndicator (StatusNotifierItem over D-Bus). Hosts render the menu
// themselves; a left click opens it, and the only activation AppIndicator passes on is the
// secondary one (a middle click), which triggers one visible menu item.

#include <glib.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/tray.h"

namespace vornell::platform {
namespace {

constexpr const char* kIconName = "vornell-tray";

// AppIndicator takes icons by name from a theme folder, so the PNG is written to one of ours.
std::string write_icon(const std::string& png) {
  if (png.empty()) return {};
  std::filesystem::path dir = std::filesystem::path(g_get_user_cache_dir()) / "vornell" / "tray";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return {};
  std::ofstream out(dir / (std::string(kIconName) + ".png"), std::ios::binary | std::ios::trunc);
  out.write(png.data(), static_cast<std::streamsize>(png.size()));
  out.close();
  return out ? dir.string() : std::string();
}

class AppIndicatorTray final : public Tray {
 public:
  AppIndicatorTray(const TrayOptions& options, std::function<void(const std::string&)> on_item)
      : m_on_item(std::move(on_item)) {
    std::string theme_path = write_icon(options.icon_png);
    const char* icon = theme_path.empty() ? "video-display" : kIconName;
    m_indicator = app_indicator_new_with_path(options.id.c_str(), icon,
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                              theme_path.empty() ? nullptr : theme_path.c_str());
    // StatusNotifierItem hosts show the title as the icon's tooltip.
    app_indicator_set_title(m_indicator, options.tooltip.c_str());
    m_menu = gtk_menu_new();
    g_object_ref_sink(m_menu);
    for (const auto& item : options.items) {
      GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
      auto* id = new std::string(item.id);
      g_object_set_data_full(G_OBJECT(widget), "vornell-item-id", id,
                             [](gpointer p) { delete static_cast<std::string*>(p); });
      g_signal_connect(widget, "activate", G_CALLBACK(&AppIndicatorTray::on_activate), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(m_menu), widget);
      if (item.id == options.secondary_activation_item) m_secondary = widget;
    }
    gtk_widget_show_all(m_menu);
    app_indicator_set_menu(m_indicator, GTK_MENU(m_menu));
    if (m_secondary) app_indicator_set_secondary_activate_target(m_indicator, m_secondary);
    app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_ACTIVE);
  }

  ~AppIndicatorTray() override {
    g_object_unref(m_indicator);
    gtk_widget_destroy(m_menu);
    g_object_unref(m_menu);
  }

 private:
  static void on_activate(GtkWidget* widget, gpointer self) {
    auto* id = static_cast<std::string*>(g_object_get_data(G_OBJECT(widget), "vornell-item-id"));
    if (id) static_cast<AppIndicatorTray*>(self)->m_on_item(*id);
  }

  std::function<void(const std::string&)> m_on_item;
  AppIndicator* m_indicator = nullptr;
  GtkWidget* m_menu = nullptr;
  GtkWidget* m_secondary = nullptr;
};

}  // namespace

std::unique_ptr<Tray> create_tray(const TrayOptions& options,
                                  std::function<void(const std::string& item_id)> on_item) {
  return std::make_unique<AppIndicatorTray>(options, std::move(on_item));
}

}  // namespace vornell::platform
