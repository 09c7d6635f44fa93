#include "platform/linux/tray_indicator.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>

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

constexpr std::string_view kIconFolderPrefix = "plinva-tray-";

// The process's name as the kernel keeps it, empty when it is gone.
std::string process_name(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Empties and removes the folder `name` of `dir`, without following a link
// and only when it is this user's.
void remove_folder(int dir, const char* name) {
  int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::getuid()) {
    ::close(fd);
    return;
  }
  DIR* entries = ::fdopendir(fd);
  if (entries == nullptr) {
    ::close(fd);
    return;
  }
  while (dirent* entry = ::readdir(entries)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    ::unlinkat(fd, entry->d_name, 0);
  }
  ::closedir(entries);
  if (::unlinkat(dir, name, AT_REMOVEDIR) == 0) logging::info("[Tray] Removed a stale icon folder {}", name);
}

}  // namespace

std::string icon_folder(const std::string& runtime_dir, int pid) {
  return fmt::format("{}/{}{}", runtime_dir, kIconFolderPrefix, pid);
}

void remove_stale_icon_folders(const std::string& runtime_dir) {
  int dir = ::open(runtime_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  DIR* entries = ::fdopendir(dir);
  if (entries == nullptr) {
    ::close(dir);
    return;
  }
  const std::string own = std::to_string(::getpid());
  const std::string own_name = process_name(own);
  std::vector<std::string> stale;
  while (dirent* entry = ::readdir(entries)) {
    std::string_view name = entry->d_name;
    if (!name.starts_with(kIconFolderPrefix)) continue;
    const std::string pid(name.substr(kIconFolderPrefix.size()));
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == own) continue;
    // A pid the kernel gave to another program since is not a run of ours.
    if (const std::string running = process_name(pid); !running.empty() && running == own_name) continue;
    stale.emplace_back(name);
  }
  for (const std::string& name : stale) remove_folder(::dirfd(entries), name.c_str());
  ::closedir(entries);
}

// The panel's library is opened when the tray is made, just after ready:
// linked at load, it and the four libraries it brings made every start pay for
// their loading before anything could be shown.
struct TrayIndicator::Api {
  decltype(&app_indicator_new_with_path) new_with_path = nullptr;
  decltype(&app_indicator_set_title) set_title = nullptr;
  decltype(&app_indicator_set_menu) set_menu = nullptr;
  decltype(&app_indicator_set_secondary_activate_target) set_secondary_activate_target = nullptr;
  decltype(&app_indicator_set_status) set_status = nullptr;
};

namespace {

constexpr const char* kIndicatorLibrary = "libayatana-appindicator3.so.1";

Result<std::unique_ptr<TrayIndicator::Api>> open_indicator_library() {
  // Never unloaded: it registers its types with GLib, which keeps them.
  void* handle = ::dlopen(kIndicatorLibrary, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return fail(fmt::format("the tray's library is not available ({})", why ? why : kIndicatorLibrary));
  }
  auto api = std::make_unique<TrayIndicator::Api>();
  bool found = true;
  auto find = [&found, handle](const char* name, auto& slot) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(handle, name));
    found = found && slot != nullptr;
  };
  find("app_indicator_new_with_path", api->new_with_path);
  find("app_indicator_set_title", api->set_title);
  find("app_indicator_set_menu", api->set_menu);
  find("app_indicator_set_secondary_activate_target", api->set_secondary_activate_target);
  find("app_indicator_set_status", api->set_status);
  if (!found) return fail(fmt::format("{} lacks a function the tray needs", kIndicatorLibrary));
  return api;
}

}  // namespace

Status check_tray_definition(const TrayDefinition& tray) {
  const std::size_t expected = static_cast<std::size_t>(tray.icon_width) * tray.icon_height * 4;
  if (tray.icon_width <= 0 || tray.icon_height <= 0 || tray.icon_rgba.size() != expected) {
    return fail(fmt::format("Failed to load tray icon: {} bytes for {}x{} pixels", tray.icon_rgba.size(),
                            tray.icon_width, tray.icon_height));
  }
  return {};
}

Result<std::unique_ptr<TrayIndicator>> TrayIndicator::create(const TrayDefinition& tray, ItemHandler on_item) {
  if (auto checked = check_tray_definition(tray); !checked) return fail(checked.error());
  auto api = open_indicator_library();
  if (!api) return fail(api.error());
  std::unique_ptr<TrayIndicator> self(new TrayIndicator());
  self->api_ = std::move(*api);
  const Api& f = *self->api_;
  self->on_item_ = std::move(on_item);

  // The panel reads the icon from a file, which must outlive the process's
  // use of it: keep it in a private directory of the runtime directory.
  remove_stale_icon_folders(g_get_user_runtime_dir());
  self->icon_dir_ = icon_folder(g_get_user_runtime_dir(), ::getpid());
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

  // The indicator library looks its icon folder up in the icon theme's
  // search path whenever the theme changes, and when the folder is not there
  // reads on past the end of that list; put there first, it is found inside.
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), self->icon_dir_.c_str());
  AppIndicator* indicator = f.new_with_path(tray.id.c_str(), icon_name.c_str(),
                                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                        self->icon_dir_.c_str());
  if (indicator == nullptr) return fail("Failed to create the tray icon");
  self->indicator_ = indicator;
  f.set_title(indicator, tray.tooltip.c_str());
  f.set_menu(indicator, GTK_MENU(menu));
  // A middle click runs the first item ("show") without opening the menu.
  if (!self->items_.empty()) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    if (children != nullptr) f.set_secondary_activate_target(indicator, GTK_WIDGET(children->data));
    g_list_free(children);
  }
  f.set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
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
    api_->set_status(static_cast<AppIndicator*>(indicator_), APP_INDICATOR_STATUS_PASSIVE);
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
