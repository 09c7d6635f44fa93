#include "account/url_scheme.hpp"

#include <fmt/core.h>

#include <cstdlib>

#include "base/fs_util.hpp"
#include "base/logging.hpp"
#include "platform/desktop_entry_format.hpp"

namespace url_scheme {

namespace {

constexpr std::string_view kUpdateDatabase = "update-desktop-database";
constexpr auto kUpdateLimit = std::chrono::seconds(30);

}  // namespace

std::string desktop_entry_file_name(std::string_view scheme) { return fmt::format("{}-url-handler.desktop", scheme); }

Result<std::string> desktop_entry_text(std::string_view scheme, std::string_view executable, std::string_view name) {
  if (executable.find_first_of("\r\n") != std::string_view::npos) {
    return fail("The program's path cannot be written into a desktop entry");
  }
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={} %u\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "MimeType=x-scheme-handler/{};\n",
      name, platform::desktop_entry_format::exec_argument(executable), scheme);
}

std::optional<std::filesystem::path> user_applications_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    return std::filesystem::path(xdg) / "applications";
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::filesystem::path(home) / ".local" / "share" / "applications";
}

Result<bool> register_scheme_handler(const std::filesystem::path& applications_dir, std::string_view scheme,
                                     std::string_view executable, std::string_view name,
                                     process_runner::Runner& runner) {
  auto text = desktop_entry_text(scheme, executable, name);
  if (!text) return fail(text.error());
  std::filesystem::path file = applications_dir / desktop_entry_file_name(scheme);
  auto existing = fs_util::read_file_if_exists(file);
  if (existing && *existing == *text) return false;
  if (auto made = fs_util::make_dirs(applications_dir, fs_util::kPrivateDirMode); !made) return fail(made.error());
  // Other programs (the desktop's launcher) read the entry: not a private file.
  if (auto written = fs_util::atomic_write(file, *text, fs_util::kPrivateFileMode); !written) return fail(written.error());
  auto ran = runner.run(std::string(kUpdateDatabase), {applications_dir.string()}, kUpdateLimit);
  if (!ran) {
    logging::debug("[DeepLink] {} not run: {}", kUpdateDatabase, ran.error());
  } else if (ran->exit_code != 0) {
    logging::warn("[DeepLink] {} failed with exit code {}", kUpdateDatabase, ran->exit_code);
  }
  return true;
}

}  // namespace url_scheme
