// Program entry. The shell's `run` takes over once the desktop shell exists.
#include "logging.hpp"

int main() {
  logging::Options options;
  options.filter = logging::Filter::from_env();
  options.colour = logging::colour_from_env();
  if (auto installed = logging::install(options); !installed) return 1;
  logging::info("[Logging] Console-only logging enabled");
  return 0;
}
