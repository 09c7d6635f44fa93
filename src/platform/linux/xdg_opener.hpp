#pragma once
// The opener of this desktop: "xdg-open" with one argument, started and not
// waited for (a thread of its own reaps it when it ends).
#include <memory>
#include <string>

#include "platform/opener.hpp"

namespace platform::xdg {

inline constexpr const char* kOpenProgram = "xdg-open";

// Thread-safe.
class XdgOpener final : public Opener {
 public:
  explicit XdgOpener(std::string program = kOpenProgram) : program_(std::move(program)) {}
  Status open(const std::string& target) override;
  // File managers take no selection through xdg-open: the folder is opened.
  Status reveal(const std::filesystem::path& file) override;

 private:
  std::string program_;
};

}  // namespace platform::xdg
