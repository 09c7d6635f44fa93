#include "memory/storage_files.hpp"

#include <fmt/core.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/fs_util.hpp"
#include "base/logging.hpp"
#include "base/random_id.hpp"
#include "base/unicode_text.hpp"
#include "config/text.hpp"

namespace memory::storage {

namespace {

constexpr std::string_view kMemoryFolder = "memory";
constexpr std::size_t kMaxFileNameBytes = 180;
constexpr std::size_t kMaxExtensionBytes = 32;
constexpr std::string_view kUnsafeFileNameChars = "\"*/:<>?\\|";

std::string_view cut_to_boundary(std::string_view s, std::size_t max) { return unicode_text::cut_bytes(s, max); }

}  // namespace

std::string format_timestamp(Timestamp time) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  long millis = static_cast<long>(ms - static_cast<long long>(secs) * 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03}Z", buf, millis);
}

std::filesystem::path memory_dir(const std::filesystem::path& config_dir) { return config_dir / kMemoryFolder; }

std::filesystem::path knowledge_dir(const std::filesystem::path& config_dir) {
  return memory_dir(config_dir) / kKnowledgeFolder;
}

Result<std::filesystem::path> tree_relative(const std::filesystem::path& config_dir, const std::filesystem::path& path) {
  std::filesystem::path relative = path.lexically_normal().lexically_relative(config_dir.lexically_normal());
  if (!fs_util::plain_names(relative)) {
    return fail(fmt::format("{} is not below the configuration directory", path.string()));
  }
  return relative;
}

Status write_text_atomically(const std::filesystem::path& config_dir, const std::filesystem::path& target,
                             std::string_view text) {
  auto relative = tree_relative(config_dir, target);
  if (!relative) return fail(relative.error());
  auto written = fs_util::write_beneath(config_dir, *relative, text, fs_util::kPrivateFileMode);
  if (!written) {
    const std::string& err = written.error().system_error;
    switch (written.error().step) {
      case fs_util::ReplaceStep::Create:
      case fs_util::ReplaceStep::SetMode:
        return fail(fmt::format("Failed to create temp file for {}: {}", target.string(), err));
      case fs_util::ReplaceStep::Write: return fail(fmt::format("Failed to write temp file for {}: {}", target.string(), err));
      case fs_util::ReplaceStep::Sync:
      case fs_util::ReplaceStep::Close:
        return fail(fmt::format("Failed to sync temp file for {}: {}", target.string(), err));
      case fs_util::ReplaceStep::Rename:
        return fail(fmt::format("Failed to rename temp file to {}: {}", target.string(), err));
    }
  }
  return {};
}

Result<bool> write_new_file(const std::filesystem::path& config_dir, const std::filesystem::path& target,
                            std::string_view text) {
  auto relative = tree_relative(config_dir, target);
  if (!relative) return fail(relative.error());
  auto created = fs_util::write_beneath(config_dir, *relative, text, fs_util::kPrivateFileMode, false);
  if (created) return true;
  if (created.error().code == EEXIST && created.error().step == fs_util::ReplaceStep::Rename) return false;
  return fail(fmt::format("Failed to create {}: {}", target.string(), created.error().system_error));
}

Result<std::string> read_tree_file(const std::filesystem::path& config_dir, const std::filesystem::path& path,
                                   std::size_t max_bytes) {
  auto relative = tree_relative(config_dir, path);
  if (!relative) return fail(relative.error());
  // The tree's own files have one name. Another name (a hard link) may be
  // any file of the user's, a key among them, and what is read here reaches
  // the pages and the models that read the notes.
  auto fd = fs_util::open_regular_beneath(config_dir, *relative, nullptr, fs_util::OtherNames::Refused, max_bytes);
  if (!fd) return fail(fmt::format("cannot read {}: {}", path.string(), fd.error()));
  auto text = fs_util::read_all(fd->get(), max_bytes);
  if (!text) return fail(fmt::format("cannot read {}: {}", path.string(), text.error()));
  return std::move(*text);
}

Status make_tree_dir(const std::filesystem::path& config_dir, const std::filesystem::path& dir) {
  auto relative = tree_relative(config_dir, dir);
  if (!relative) return fail(relative.error());
  if (auto made = fs_util::make_dirs_beneath(config_dir, *relative); !made) {
    return fail(fmt::format("cannot create directory {}: {}", dir.string(), made.error()));
  }
  return {};
}

SplitName split_file_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

std::string make_safe_file_name(std::string_view name, std::string_view fallback) {
  std::string replaced;
  std::string_view trimmed = config::text::trim(name);
  for (std::size_t i = 0; i < trimmed.size();) {
    std::size_t at = i;
    char32_t c = config::text::next_code_point(trimmed, i);
    if (config::text::is_control(c) || (c < 0x80 && kUnsafeFileNameChars.find(static_cast<char>(c)) != std::string_view::npos)) {
      replaced += '_';
    } else {
      replaced.append(trimmed.substr(at, i - at));
    }
  }
  // Trim white space and dots from both ends, code point by code point.
  std::string_view s = replaced;
  auto strip_char = [](char32_t c) { return c == '.' || config::text::is_space(c); };
  for (bool changed = true; changed;) {
    changed = false;
    std::size_t i = 0;
    if (!s.empty() && strip_char(config::text::next_code_point(s, i))) {
      s.remove_prefix(i);
      changed = true;
    }
    std::string_view kept = config::text::trim_end(s);
    if (kept.size() != s.size()) {
      s = kept;
      changed = true;
    }
    if (s.ends_with('.')) {
      s.remove_suffix(1);
      changed = true;
    }
  }
  std::string out = s.empty() ? std::string(fallback) : std::string(s);
  if (config::text::is_reserved_device_name(out)) out.insert(out.begin(), '_');
  if (out.size() > kMaxFileNameBytes) {
    SplitName split = split_file_extension(out);
    if (split.extension) {
      std::string suffix = "." + std::string(cut_to_boundary(*split.extension, kMaxExtensionBytes));
      out = std::string(cut_to_boundary(split.stem, kMaxFileNameBytes - suffix.size())) + suffix;
    } else {
      out = std::string(cut_to_boundary(out, kMaxFileNameBytes));
    }
  }
  return out;
}

std::string sanitize_filename(std::string_view title) { return make_safe_file_name(title, "untitled"); }

std::string numbered_file_name(std::string_view file_name, std::uint64_t n) {
  if (n <= 1) return std::string(file_name);
  SplitName split = split_file_extension(file_name);
  std::string out = fmt::format("{} ({})", split.stem, n);
  if (split.extension) {
    out += '.';
    out += *split.extension;
  }
  return out;
}

std::expected<std::string, int> place_without_overwrite(const std::filesystem::path& dir, std::string_view file_name,
                                                        const std::function<int(const std::filesystem::path&)>& place,
                                                        std::uint64_t max_n) {
  for (std::uint64_t n = 1; n <= max_n; ++n) {
    std::string name = numbered_file_name(file_name, n);
    int err = place(dir / name);
    if (err == 0) return name;
    if (err != EEXIST) return std::unexpected(err);
  }
  return std::unexpected(EEXIST);
}

}  // namespace memory::storage
