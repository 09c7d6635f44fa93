// Program entry.
#include <memory>
#include <string>
#include <vector>

#include "lib.hpp"
#include "platform/fake/shell.hpp"

namespace {

// The desktop shell of this build. Until the GTK shell lands this is the
// in-memory one, which runs the whole start-up without showing anything.
std::unique_ptr<platform::Shell> make_desktop_shell(const std::vector<std::string>& args) {
  platform::fake::FakeShellOptions options;
  options.args = args;
  return std::make_unique<platform::fake::FakeShell>(options);
}

}  // namespace

int main(int argc, char** argv) {
  RunOptions options;
  options.args.assign(argv, argv + argc);
  options.make_shell = [args = options.args] { return make_desktop_shell(args); };
  return run(std::move(options));
}
