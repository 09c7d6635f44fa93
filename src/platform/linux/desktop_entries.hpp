#pragma once
// The installed applications' desktop entries (XDG `applications/` folders):
// which entry belongs to a window, by its WM_CLASS or its executable.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <filesystem>

namespace platform::desktop_entries {

struct DesktopEntry {
  std::string id;    // file name without ".desktop" ("org.gnome.TextEditor")
  std::string name;  // Name=
  std::string startup_wm_class;
  std::string exec;  // the program of Exec=, as written
};

// Reads one entry file; none for hidden entries and files that are not
// applications.
std::optional<DesktopEntry> read_entry(const std::filesystem::path& file);

// The applications folders in lookup order: $XDG_DATA_HOME, then $XDG_DATA_DIRS.
std::vector<std::filesystem::path> application_dirs();

// The entry of a window: its StartupWMClass, else an id or an id's last
// part equal to the window's class or instance, else an Exec program with the
// executable's name; compared without case. `entries` in lookup order (the
// first of an id wins).
std::optional<DesktopEntry> match(const std::vector<DesktopEntry>& entries, std::string_view window_class,
                                  std::string_view instance, std::string_view executable);

// Every entry of the applications folders, read on first use and kept. Thread-safe.
class Installed {
 public:
  const std::vector<DesktopEntry>& entries() const;

 private:
  mutable std::once_flag once_;
  mutable std::vector<DesktopEntry> entries_;
};

}  // namespace platform::desktop_entries
