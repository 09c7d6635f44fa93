#pragma once
// The tray icon and its menu as a StatusNotifier item (AppIndicator), which
// the panels of current Linux desktops show.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace platform::gtk {

// The icon folder of this process in `runtime_dir`: "plinva-tray-<pid>".
std::string icon_folder(const std::string& runtime_dir, int pid);
// Removes the icon folders in `runtime_dir` that a run which did not end
// cleanly left: those of a process that is gone or is not this program.
// Only folders of this user, and the files in them, are removed.
void remove_stale_icon_folders(const std::string& runtime_dir);

// Why `tray` cannot be shown, checked before anything of it is made.
Status check_tray_definition(const TrayDefinition& tray);

// Main thread only.
class TrayIndicator {
 public:
  using ItemHandler = std::function<void(const std::string& item_id)>;
  static Result<std::unique_ptr<TrayIndicator>> create(const TrayDefinition& tray, ItemHandler on_item);
  ~TrayIndicator();
  // Activates a menu item as a click would; false when there is no such item.
  bool activate(const std::string& item_id);
  TrayIndicator(const TrayIndicator&) = delete;
  TrayIndicator& operator=(const TrayIndicator&) = delete;

  struct Item;
  struct Api;  // the panel library's functions

 private:
  TrayIndicator() = default;
  std::unique_ptr<Api> api_;
  void* indicator_ = nullptr;  // AppIndicator
  void* menu_ = nullptr;       // GtkMenu
  std::string icon_dir_;
  std::string icon_path_;
  ItemHandler on_item_;
  std::vector<std::unique_ptr<Item>> items_;
};

}  // namespace platform::gtk
