#include "agent/tools/list_files.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/path_utils.hpp"
#include "agent/read_policy.hpp"
#include "agent/tools/tool_text.hpp"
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

Result<ToolResult> list_directory(const fs::path& dir, const std::string& path, const fs::path& data_dir) {
  // A link inside the program's trees could show any folder of the machine.
  if (read_policy::has_link_in_tree(dir, data_dir))
    return std::unexpected(fmt::format("Symlink blocked: {}. Explain to the user; do not use shell to bypass.", path));
  std::error_code ec;
  auto status = fs::status(dir, ec);
  if (ec || !fs::exists(status)) return make(path, fmt::format("{} (directory does not exist)", path), "Directory not found");
  if (!fs::is_directory(status)) return std::unexpected(fmt::format("'{}' is not a directory", path));
  fs::directory_iterator it(dir, ec), end;
  if (ec) return std::unexpected(fmt::format("Failed to read directory: {}", ec.message()));
  std::vector<std::string> lines;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(fmt::format("Failed to read entry: {}", ec.message()));
    auto name = unicode_text::sanitize_utf8(it->path().filename().string());
    std::error_code meta;
    // The entry itself: a link is named, never followed.
    auto entry_status = it->symlink_status(meta);
    std::string suffix;
    if (!meta) {
      if (fs::is_symlink(entry_status)) {
        suffix = "  (link, not followed)";
      } else if (fs::is_directory(entry_status)) {
        suffix = "/";
      } else if (auto size = it->file_size(meta); !meta) {
        suffix = fmt::format("  ({} bytes)", size);
      }
    }
    lines.push_back("  " + name + suffix);
  }
  if (ec) return std::unexpected(fmt::format("Failed to read entry: {}", ec.message()));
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
    return list_directory(m->path, *path, context.data_dir);
  }
  if (auto* s = std::get_if<path_utils::resolved::Skills>(&*resolved)) return list_directory(s->path, *path, context.data_dir);
  if (std::holds_alternative<path_utils::resolved::Host>(*resolved))
    return std::unexpected(fmt::format("list_files does not enumerate host paths. Use `shell` instead: `ls -la {}` "
                                       "(macOS/Linux) or `dir {}` (Windows).",
                                       *path, *path));
  return std::unexpected(fmt::format(
      "Cannot list '{}'. Use memory/ or skills/ for application data, or shell commands for host directories.", *path));
}

}  // namespace agent::tools::list_files
