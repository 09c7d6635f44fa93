#pragma once
// Hands a folder, a file or an address to the desktop's default program for
// it (a file manager, a browser, the system settings). Started and left to
// run: what the program then does is not observed.
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace platform {

// Thread-safe.
class Opener {
 public:
  virtual ~Opener() = default;
  // Fails only when the opening program cannot be started.
  virtual Status open(const std::string& target) = 0;
  // Shows the file in its folder.
  virtual Status reveal(const std::filesystem::path& file) = 0;
};

}  // namespace platform
