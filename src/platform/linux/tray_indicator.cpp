#include "platform/linux/tray_indicator.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/logging.hpp"

namespace platform::gtk {

struct TrayIndicator::Item {
  const ItemHandler* handler;
  std::string id;
  GtkWidget* widget = nullptr;
};

namespace {

void on_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<TrayIndicator::Item*>(data);
  if (*item->handler) (*item->handler)(item->id);
}

}  // namespace

Result<std::unique_ptr<TrayIndicator>> TrayIndicator::create(const TrayDefinition& tray, ItemHandler on_item) {
  const std::size_t expected = static_cast<std::size_t>(tray.icon_width) * tray.icon_height * 4;
  if (tray.icon_width <= 0 || tray.icon_height <= 0 || tray.icon_rgba.size() != expected) {
    return fail(fmt::format("Failed to load tray icon: {} bytes for {}x{} pixels", tray.icon_rgba.size(),
                            tray.icon_width, tray.icon_height));
  }
  std::unique_ptr<TrayIndicator> self(new TrayIndicator());
  self->on_item_ = std::move(on_item);

  // The panel reads the icon from a file, which must outlive the process's
  // use of it: keep it in a private directory of the runtime directory.
  self->icon_dir_ = fmt::format("{}/plinva-tray-{}", g_get_user_runtime_dir(), ::getpid());
  if (::mkdir(self->icon_dir_.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(fmt::format("Failed to create {}: {}", self->icon_dir_, std::strerror(errno)));
  }
  std::string icon_name = fmt::format("{}-tray", tray.id);
  self->icon_path_ = fmt::format("{}/{}.png", self->icon_dir_, icon_name);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(tray.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, tray.icon_width,
                                               tray.icon_height, tray.icon_width * 4, nullptr, nullptr);
  GError* error = nullptr;
  bool saved = gdk_pixbuf_save(pixbuf, self->icon_path_.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail(fmt::format("Failed to write the tray icon: {}", message));
  }

  GtkWidget* menu = gtk_menu_new();
  for (const auto& entry : tray.menu) {
    GtkWidget* widget = gtk_menu_item_new_with_label(entry.label.c_str());
    auto item = std::make_unique<Item>(Item{&self->on_item_, entry.id, widget});
    g_signal_connect(widget, "activate", G_CALLBACK(on_activate), item.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    self->items_.push_back(std::move(item));
  }
  gtk_widget_show_all(menu);
  self->menu_ = g_object_ref_sink(menu);

  AppIndicator* indicator = app_indicator_new_with_path(tray.id.c_str(), icon_name.c_str(),
                                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                        self->icon_dir_.c_str());
  if (indicator == nullptr) return fail("Failed to create the tray icon");
  self->indicator_ = indicator;
  app_indicator_set_title(indicator, tray.tooltip.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // A middle click runs the first item ("show") without opening the menu.
  if (!self->items_.empty()) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    if (children != nullptr) app_indicator_set_secondary_activate_target(indicator, GTK_WIDGET(children->data));
    g_list_free(children);
  }
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  logging::info("[Tray] Tray icon {} created", tray.id);
  return self;
}

bool TrayIndicator::activate(const std::string& item_id) {
  for (const auto& item : items_) {
    if (item->id == item_id) {
      gtk_menu_item_activate(GTK_MENU_ITEM(item->widget));
      return true;
    }
  }
  return false;
}

TrayIndicator::~TrayIndicator() {
  if (indicator_ != nullptr) {
    app_indicator_set_status(static_cast<AppIndicator*>(indicator_), APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
  if (menu_ != nullptr) {
    gtk_widget_destroy(GTK_WIDGET(menu_));
    g_object_unref(menu_);
  }
  if (!icon_path_.empty()) ::unlink(icon_path_.c_str());
  if (!icon_dir_.empty()) ::rmdir(icon_dir_.c_str());
}

}  // namespace platform::gtk
