#include "agent/tools/list_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/path_utils.hpp"
#include "agent/read_policy.hpp"
#include "agent/tools/tool_text.hpp"
#include "base/fs_util.hpp"
#include "base/unicode_text.hpp"
#include "memory/storage.hpp"

namespace agent::tools::list_files {
namespace {

namespace fs = std::filesystem;
using types::ToolResult;

ToolResult make(std::string title, std::string output, std::string preview) {
  ToolResult result;
  result.title = std::move(title);
  result.output = std::move(output);
  result.preview = std::move(preview);
  return result;
}

std::size_t count_dir_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  std::size_t count = 0;
  for (; !ec && it != end; it.increment(ec)) ++count;
  return count;
}

std::string utc_date(std::chrono::system_clock::time_point time) {
  auto t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &tm);
  return buffer;
}

ToolResult notes_listing(const std::string& path) {
  auto notes = memory::storage::list_all_notes();
  std::vector<std::string> lines;
  if (notes) {
    for (const auto& note : *notes)
      lines.push_back(fmt::format("  [{}] \"{}\"  (updated: {})",
                                  note.type == memory::storage::MemoryType::Note ? "note" : "core", note.title,
                                  utc_date(note.updated_at)));
  }
  if (lines.empty()) return make(path, fmt::format("{} (no memory files)", path), "No memory files found");
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
  return make(path, fmt::format("{}:\n{}", path, joined), first_lines(joined, 10));
}

// Lists the folder `dir` names below the data directory, reached without
// following a link and read through that one descriptor: a folder swapped
// for a link after the check cannot show what the link leads to.
Result<ToolResult> list_directory(const fs::path& dir, const std::string& path, const fs::path& data_dir,
                                  const fs_safe::RaceHook& race, read_policy::Keeper* places) {
  const auto blocked = [&] {
    return std::unexpected(fmt::format("Symlink blocked: {}. Explain to the user; do not use shell to bypass.", path));
  };
  // A link inside the program's trees could show any folder of the machine.
  if (read_policy::has_link_in_tree(dir, data_dir)) return blocked();
  const fs::path relative = dir.lexically_normal().lexically_relative(data_dir.lexically_normal());
  auto names = fs_util::plain_names(relative);
  if (!names) return std::unexpected(fmt::format("'{}' is not a directory", path));
  // Each folder on the way opened from the one before, never through a link.
  fs_util::UniqueFd opened(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int err = opened.valid() ? 0 : errno;
  for (std::size_t i = 0; err == 0 && i < names->size(); ++i) {
    fs_util::UniqueFd next(::openat(opened.get(), (*names)[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      err = errno;
      struct stat status {};
      if (err == ENOTDIR && ::fstatat(opened.get(), (*names)[i].c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(status.st_mode)) {
        err = ELOOP;
      }
      if (err == ENOTDIR && i + 1 < names->size()) err = ENOENT;
      break;
    }
    opened = std::move(next);
  }
  if (err == ENOENT) return make(path, fmt::format("{} (directory does not exist)", path), "Directory not found");
  if (err == ELOOP) return blocked();
  if (err == ENOTDIR) return std::unexpected(fmt::format("'{}' is not a directory", path));
  if (err != 0) return std::unexpected(fmt::format("Failed to read directory: {}", std::strerror(err)));
  if (race) race(dir);
  // The folder it is, not the name it has: a key folder mounted into the
  // tree lists nothing.
  if (auto no = read_policy::places(places, data_dir)->judge_folder(opened.get())) {
    return std::unexpected(no->open_error ? no->open_error->message() : no->refusal);
  }
  const int folder = opened.get();
  DIR* stream = ::fdopendir(::dup(folder));
  if (stream == nullptr) return std::unexpected(fmt::format("Failed to read directory: {}", std::strerror(errno)));
  std::vector<std::string> lines;
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    auto name = unicode_text::sanitize_utf8(raw);
    // The entry itself: a link is named, never followed.
    struct stat status {};
    std::string suffix;
    if (::fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(status.st_mode)) {
        suffix = "  (link, not followed)";
      } else if (S_ISDIR(status.st_mode)) {
        suffix = "/";
      } else if (S_ISREG(status.st_mode)) {
        suffix = fmt::format("  ({} bytes)", status.st_size);
      }
    }
    lines.push_back("  " + name + suffix);
    errno = 0;
  }
  const int read_error = errno;
  ::closedir(stream);
  if (read_error != 0) return std::unexpected(fmt::format("Failed to read entry: {}", std::strerror(read_error)));
  std::stable_sort(lines.begin(), lines.end());
  if (lines.empty()) return make(path, fmt::format("{} (empty directory)", path), "");
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
  return make(path, fmt::format("{}:\n{}", path, joined), first_lines(joined, 10));
}

}  // namespace

bool is_memory_root(std::string_view path) {
  auto p = unicode_text::trim(path);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  while (!p.empty() && p.back() == '\\') p.remove_suffix(1);
  while (p.ends_with("/.")) p.remove_suffix(2);
  return unicode_text::ascii_lower(p) == "memory";
}

types::ToolDefinition ListFilesTool::definition() const {
  return {"list_files",
          "List files and directories inside application data.\n\nSupported roots: memory/ (structured metadata: title "
          "/ updated date / type) and skills/.\n\nFor host directories (Desktop, Documents, logs, etc.), use `shell` "
          "with platform-appropriate commands: `ls -la <path>` on macOS/Linux, `dir <path>` or `Get-ChildItem <path>` "
          "on Windows. list_files does not enumerate host paths.",
          parameters_schema({{"path", types::ToolParameterSchema::string(
                                          "Directory path to list (memory/ or skills/). Defaults to listing both root "
                                          "directories. For host directories use shell: `ls -la <path>` (Unix) or "
                                          "`dir <path>` (Windows).")}},
                            {})};
}

Result<ToolResult> ListFilesTool::execute(nlohmann::json arguments, const types::ToolContext& context,
                                          std::stop_token) const {
  auto path = string_argument(arguments, "path");
  if (!path || path->empty()) {
    std::string out = "Workspace root:\n";
    for (const char* root : {"memory", "skills"}) {
      std::error_code ec;
      auto dir = context.data_dir / root;
      out += fmt::format("  {}/", root);
      out += fs::is_directory(fs::symlink_status(dir, ec)) ? fmt::format("  ({} items)\n", count_dir_entries(dir))
                                                            : std::string("  (empty)\n");
    }
    return make("workspace", std::move(out), "Listed workspace root");
  }
  auto resolved = path_utils::resolve_path(*path, context.data_dir, false);
  if (!resolved) return std::unexpected(resolved.error().display());
  if (auto* m = std::get_if<path_utils::resolved::Memory>(&*resolved)) {
    if (is_memory_root(*path)) return notes_listing(*path);
    return list_directory(m->path, *path, context.data_dir, context.file_race, context.app.read_places.get());
  }
  if (auto* s = std::get_if<path_utils::resolved::Skills>(&*resolved)) {
    return list_directory(s->path, *path, context.data_dir, context.file_race, context.app.read_places.get());
  }
  if (std::holds_alternative<path_utils::resolved::Host>(*resolved))
    return std::unexpected(fmt::format("list_files does not enumerate host paths. Use `shell` instead: `ls -la {}` "
                                       "(macOS/Linux) or `dir {}` (Windows).",
                                       *path, *path));
  return std::unexpected(fmt::format(
      "Cannot list '{}'. Use memory/ or skills/ for application data, or shell commands for host directories.", *path));
}

}  // namespace agent::tools::list_files
