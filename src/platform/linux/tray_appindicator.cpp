// The tray icon as an Ayatana AppIndicator (StatusNotifierItem over D-Bus). Hosts render the menu
// themselves. AppIndicator ignores a click on the icon itself (the item's Activate call) and turns
// the secondary one into a click on a menu item; so both calls are taken off the session bus before
// AppIndicator sees them, answered, and handed to `on_activate`.

#include <gio/gio.h>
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
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPathPrefix = "/org/ayatana/NotificationItem/";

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
  AppIndicatorTray(const TrayOptions& options, std::function<void(const std::string&)> on_item,
                   std::function<void()> on_activate)
      : m_on_item(std::move(on_item)), m_on_activate(std::move(on_activate)) {
    // AppIndicator uses the process's shared session connection; this is the same one.
    m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (m_bus)
      m_filter = g_dbus_connection_add_filter(m_bus, &AppIndicatorTray::filter, this, nullptr);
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
    }
    gtk_widget_show_all(m_menu);
    app_indicator_set_menu(m_indicator, GTK_MENU(m_menu));
    app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_ACTIVE);
  }

  ~AppIndicatorTray() override {
    if (m_bus) {
      g_dbus_connection_remove_filter(m_bus, m_filter);
      g_object_unref(m_bus);
    }
    g_object_unref(m_indicator);
    gtk_widget_destroy(m_menu);
    g_object_unref(m_menu);
  }

 private:
  static void on_activate(GtkWidget* widget, gpointer self) {
    auto* id = static_cast<std::string*>(g_object_get_data(G_OBJECT(widget), "vornell-item-id"));
    if (id) static_cast<AppIndicatorTray*>(self)->m_on_item(*id);
  }

  // Runs on GDBus's own thread, before the call is dispatched to AppIndicator.
  static GDBusMessage* filter(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                              gpointer self) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
        g_strcmp0(g_dbus_message_get_interface(message), kItemInterface) != 0 ||
        !g_str_has_prefix(g_dbus_message_get_path(message) ? g_dbus_message_get_path(message) : "",
                          kItemPathPrefix)) {
      return message;
    }
    const gchar* member = g_dbus_message_get_member(message);
    if (g_strcmp0(member, "Activate") != 0 && g_strcmp0(member, "SecondaryActivate") != 0) {
      return message;
    }
    GDBusMessage* reply = g_dbus_message_new_method_reply(message);
    g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                   nullptr);
    g_object_unref(reply);
    g_object_unref(message);
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
          auto* tray = static_cast<AppIndicatorTray*>(data);
          if (tray->m_on_activate) tray->m_on_activate();
          return G_SOURCE_REMOVE;
        },
        self);
    return nullptr;
  }

  std::function<void(const std::string&)> m_on_item;
  std::function<void()> m_on_activate;
  GDBusConnection* m_bus = nullptr;
  guint m_filter = 0;
  AppIndicator* m_indicator = nullptr;
  GtkWidget* m_menu = nullptr;
};

}  // namespace

std::unique_ptr<Tray> create_tray(const TrayOptions& options,
                                  std::function<void(const std::string& item_id)> on_item,
                                  std::function<void()> on_activate) {
  return std::make_unique<AppIndicatorTray>(options, std::move(on_item), std::move(on_activate));
}

}  // namespace vornell::platform
