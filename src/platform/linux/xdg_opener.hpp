#pragma once
// The opener of this desktop: "xdg-open" with one argument. Its verdict is
// waited for a short while (a failed exit status means nothing opened the
// target); one still running then is left to run, and a delayed job of the
// runtime looks for its end and reaps it.
#include <chrono>
#include <memory>
#include <string>

#include "platform/opener.hpp"
#include "rt/runtime.hpp"

namespace platform::xdg {

inline constexpr const char* kOpenProgram = "xdg-open";
// xdg-open ends at once with its verdict when it hands the target on or
// finds nothing to hand it to; one still running after this runs the opening
// program itself, so something opened.
inline constexpr std::chrono::milliseconds kVerdictBound{2000};

// Thread-safe.
class XdgOpener final : public Opener {
 public:
  // `runtime` outlives the opener.
  explicit XdgOpener(rt::Runtime& runtime, std::string program = kOpenProgram,
                     std::chrono::milliseconds verdict_bound = kVerdictBound)
      : runtime_(runtime), program_(std::move(program)), verdict_bound_(verdict_bound) {}
  Status open(const std::string& target) override;
  // File managers take no selection through xdg-open: the folder is opened.
  Status reveal(const std::filesystem::path& file) override;

 private:
  rt::Runtime& runtime_;
  std::string program_;
  std::chrono::milliseconds verdict_bound_;
};

}  // namespace platform::xdg
