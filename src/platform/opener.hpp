#pragma once
// Hands a folder, a file or an address to the desktop's default program for
// it (a file manager, a browser, the system settings), and left to run: what
// that program then does is not observed.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/localized.hpp"
#include "base/result.hpp"

namespace platform {

// What the user reads when nothing on this desktop opens `target`: the
// desktop's own reason is English and says little ("Operation not
// supported"), so it goes to the log and the user is given the target to open
// by hand.
inline std::string open_failed_text(std::string_view target) {
  return localized::format_localized("这台电脑上没有可以打开它的程序，请手动打开：{}",
                                     "No program on this desktop opens it; open it by hand: {}", target);
}

// Thread-safe.
class Opener {
 public:
  virtual ~Opener() = default;
  // Fails when the opening program cannot be started or says that nothing
  // opened the target; the error is its reason, for the log.
  virtual Status open(const std::string& target) = 0;
  // Shows the file in its folder.
  virtual Status reveal(const std::filesystem::path& file) = 0;
};

}  // namespace platform
