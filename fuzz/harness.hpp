#pragma once
// What every fuzz harness shares: the program's logging kept quiet, and a
// check that stops the run with a message when a reader breaks a promise.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/logging.hpp"

namespace fuzz {

inline void quiet_logging() {
  static const bool done = [] {
    logging::Options options;
    options.filter.default_level = logging::Level::Off;
    options.console = false;
    (void)logging::install(options);
    return true;
  }();
  (void)done;
}

// A finding: the reader did something it must not.
[[noreturn]] inline void broken(std::string_view what) {
  std::fprintf(stderr, "FUZZ FINDING: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline void expect(bool ok, std::string_view what) {
  if (!ok) broken(what);
}

}  // namespace fuzz
