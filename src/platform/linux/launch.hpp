#pragma once
// Starting the program at login through an XDG autostart entry, and a new
// start of the program in place of this process.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/launch.hpp"

namespace platform::linux_launch {

// The folder the desktop reads login entries from: $XDG_CONFIG_HOME/autostart,
// else ~/.config/autostart.
Result<std::filesystem::path> autostart_dir();

// The entry's text: the program started with `args`, every word quoted as the
// desktop's Exec key asks.
std::string desktop_entry(const std::string& name, const std::string& program, const std::vector<std::string>& args);

// "<dir>/<file name>" holds the entry while starting at login is on.
// Thread-safe.
class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(std::filesystem::path entry, std::string name, std::string program, std::vector<std::string> args)
      : entry_(std::move(entry)), name_(std::move(name)), program_(std::move(program)), args_(std::move(args)) {}
  Status enable() override;
  Status disable() override;
  // An entry the desktop's own settings switched off (Hidden=true,
  // X-GNOME-Autostart-enabled=false) counts as off.
  Result<bool> is_enabled() override;

 private:
  std::filesystem::path entry_;
  std::string name_;
  std::string program_;
  std::vector<std::string> args_;
};

// Executes `program` with `args` (program name first) over this process, the
// environment kept and no descriptor but the standard three handed on.
class ExecRelauncher final : public Relauncher {
 public:
  ExecRelauncher(std::string program, std::vector<std::string> args)
      : program_(std::move(program)), args_(std::move(args)) {}
  Status relaunch() override;

 private:
  std::string program_;
  std::vector<std::string> args_;
};

}  // namespace platform::linux_launch
