#pragma once
// What every fuzz harness shares: the program's logging kept quiet, and a
// check that stops the run with a message when a reader breaks a promise.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/logging.hpp"
#include "base/unicode_text.hpp"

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

// The lines of a JSON-lines file as the stores read them: a "\r" before the
// line end is no part of the line, and a blank line is none.
inline std::vector<std::string_view> stored_lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0; start < text.size();) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!unicode_text::trim(line).empty()) out.push_back(line);
  }
  return out;
}

}  // namespace fuzz
