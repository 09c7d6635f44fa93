#include "agent/codex/images.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "agent/read_policy.hpp"
#include "base/edition.hpp"
#include "base/fs_util.hpp"
#include "base/localized.hpp"
#include "base/unicode_text.hpp"
#include "config/text.hpp"

namespace agent::codex_runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path normalized(const fs::path& p) {
  fs::path n;
  for (const auto& part : p) {
    if (!part.empty()) n /= part;
  }
  return n;
}

bool usable_name(const std::string& name) {
  return unicode_text::is_valid_utf8(name) && !config::text::trim(name).empty();
}

bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

fs::file_time_type mtime_or_epoch(const fs::path& p, bool follow) {
  std::error_code ec;
  if (!follow) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return fs::file_time_type{};
  }
  auto t = fs::last_write_time(p, ec);
  return ec ? fs::file_time_type{} : t;
}

}  // namespace

std::optional<std::string> generated_image_media_type(const fs::path& path) {
  std::string ext = path.extension().string();
  if (ext.size() < 2 || !unicode_text::is_valid_utf8(ext)) return std::nullopt;
  ext = config::text::ascii_lower(ext.substr(1));
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  return std::nullopt;
}

bool has_generated_image_extension(const fs::path& path) { return generated_image_media_type(path).has_value(); }

void remember_generated_image_path(std::vector<fs::path>& list, const fs::path& path) {
  fs::path key = normalized(path);
  for (const auto& p : list) {
    if (normalized(p) == key) return;
  }
  list.push_back(path);
}

void collect_generated_image_paths(const json& value, std::vector<fs::path>& list, const EnvLookup& env) {
  // The agent's message: walked with a stack of our own, never by recursion.
  std::vector<const json*> todo{&value};
  while (!todo.empty()) {
    const json& v = *todo.back();
    todo.pop_back();
    if (v.is_array() || v.is_object()) {
      // Reversed, so that the texts are met in the message's order.
      const std::size_t at = todo.size();
      for (const auto& child : v) todo.push_back(&child);
      std::reverse(todo.begin() + static_cast<std::ptrdiff_t>(at), todo.end());
      continue;
    }
    if (!v.is_string()) continue;
    std::string t(config::text::trim(v.get_ref<const std::string&>()));
    if (t.empty()) continue;
    if (t.size() > 6 && t.starts_with("file://")) t = t.substr(7);
    std::string test = t;
    std::replace(test.begin(), test.end(), '\\', '/');
    if (test.find("/generated_images/") == std::string::npos || !has_generated_image_extension(t)) continue;
    if (t.starts_with("~/")) {
      auto home = env("HOME");
      if (!home) continue;
      remember_generated_image_path(list, fs::path(*home) / t.substr(2));
      continue;
    }
    remember_generated_image_path(list, t);
  }
}

std::vector<fs::path> existing_generated_image_paths(const std::vector<fs::path>& list) {
  std::vector<fs::path> kept;
  for (auto it = list.rbegin(); it != list.rend() && kept.size() < kMaxGeneratedImages; ++it) {
    std::error_code ec;
    if (fs::is_regular_file(*it, ec) && has_generated_image_extension(*it)) kept.push_back(*it);
  }
  return {kept.rbegin(), kept.rend()};
}

std::vector<fs::path> generated_image_roots(const std::optional<fs::path>& config_dir, const EnvLookup& env) {
  std::vector<fs::path> roots;
  if (config_dir && !config_dir->empty()) {
    remember_generated_image_path(roots, *config_dir / "codex" / "managed-home" / "generated_images");
  }
  if (auto codex_home = env("CODEX_HOME")) remember_generated_image_path(roots, fs::path(*codex_home) / "generated_images");
  if (auto home = env("HOME")) remember_generated_image_path(roots, fs::path(*home) / ".codex" / "generated_images");
  return roots;
}

std::optional<fs::path> latest_codex_generated_image_for_thread(std::string_view thread_id, const fs::path& config_dir,
                                                                const EnvLookup& env) {
  if (config::text::trim(thread_id).empty() || thread_id.find('/') != std::string_view::npos ||
      thread_id.find('\\') != std::string_view::npos || thread_id.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<fs::path> candidates;
  for (const auto& root : generated_image_roots(config_dir, env)) {
    std::error_code ec;
    fs::directory_iterator it(root / std::string(thread_id), ec);
    if (ec) continue;
    std::optional<std::pair<fs::path, fs::file_time_type>> best;
    for (const auto& entry : it) {
      if (!has_generated_image_extension(entry.path())) continue;
      std::error_code sec;
      if (!fs::is_regular_file(fs::symlink_status(entry.path(), sec))) continue;
      auto t = mtime_or_epoch(entry.path(), false);
      if (!best || t > best->second) best = {entry.path(), t};
    }
    if (best) candidates.push_back(best->first);
  }
  std::optional<std::pair<fs::path, fs::file_time_type>> winner;
  for (const auto& c : candidates) {
    std::error_code ec;
    if (!fs::is_regular_file(c, ec) || !has_generated_image_extension(c)) continue;
    auto t = mtime_or_epoch(c, true);
    if (!winner || t > winner->second) winner = {c, t};
  }
  if (!winner) return std::nullopt;
  return winner->first;
}

namespace {

std::string untrusted_text() {
  return std::string(edition::text("生成图片不在受信目录中", "The generated image is not in a trusted folder"));
}

// Whether `real` (links resolved) lies in a folder the agent's pictures come from.
bool in_trusted_root(const fs::path& real, const fs::path& config_dir, const EnvLookup& env) {
  auto roots = generated_image_roots(config_dir, env);
  roots.push_back(config_dir / "tmp" / "codex-generated-images");
  for (const auto& root : roots) {
    std::error_code rec;
    if (!fs::is_directory(fs::symlink_status(root, rec))) continue;
    fs::path root_canonical = fs::canonical(root, rec);
    if (rec) continue;
    if (is_within(real, root_canonical)) return true;
  }
  return false;
}

}  // namespace

Result<fs::path> trusted_codex_generated_image_source(const fs::path& config_dir, const fs::path& candidate,
                                                      const EnvLookup& env) {
  std::error_code ec;
  auto st = fs::symlink_status(candidate, ec);
  if (ec || !fs::exists(st)) {
    return fail(std::string(edition::text("生成图片文件不存在", "The generated image file does not exist")));
  }
  if (!fs::is_regular_file(st)) {
    return fail(std::string(edition::text("生成图片不是安全的普通文件", "The generated image is not a plain file")));
  }
  auto size = fs::file_size(candidate, ec);
  if (ec || size == 0 || size > kMaxGeneratedImageBytes) {
    return fail(std::string(edition::text("生成图片大小超出安全限制", "The generated image is empty or too large")));
  }
  fs::path canonical = fs::canonical(candidate, ec);
  if (ec) {
    return fail(localized::format_localized("解析生成图片失败: {}", "Could not resolve the generated image: {}",
                                            ec.message()));
  }
  if (in_trusted_root(canonical, config_dir, env)) return canonical;
  return fail(untrusted_text());
}

Result<fs::path> copy_generated_image_to_app_tmp(const fs::path& config_dir, const fs::path& source,
                                                 const EnvLookup& env, const fs_safe::RaceHook& race) {
  auto canonical = trusted_codex_generated_image_source(config_dir, source, env);
  if (!canonical) return fail(canonical.error());
  std::string name = canonical->filename().string();
  if (!usable_name(name)) name = "generated.png";
  const fs::path staging = config_dir / "tmp" / "codex-generated-images";
  fs::path dir = staging;
  if (std::string parent = canonical->parent_path().filename().string(); usable_name(parent)) dir /= parent;
  fs::path target = dir / name;
  if (normalized(target) == normalized(*canonical)) return target;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return fail(localized::format_localized("创建图片临时目录失败: {}", "Could not create the image staging folder: {}",
                                            ec.message()));
  }
  for (const auto& d : {staging, dir}) {
    fs::permissions(d, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) {
      return fail(localized::format_localized(
          "保护图片临时目录失败: {}", "Could not protect the image staging folder: {}", ec.message()));
    }
  }
  // Copied from the file the read policy opened, as that file is: another
  // name of a key file put among the agent's pictures is refused.
  if (race) race(*canonical);
  auto opened = read_policy::open(*canonical, config_dir, kMaxGeneratedImageBytes, generated_image_roots(config_dir, env));
  if (!opened) {
    const auto& why = opened.error();
    return fail(localized::format_localized("复制生成图片失败: {}", "Could not copy the generated image: {}",
                                            why.open_error ? why.open_error->message() : why.refusal));
  }
  // The folder was judged by its name; the file opened is judged again where
  // it really is, with no second name, in case a folder was swapped between.
  std::error_code real_ec;
  const fs::path real = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(opened->fd()), real_ec);
  if (real_ec || opened->status().st_nlink != 1 || !in_trusted_root(real, config_dir, env)) {
    return fail(untrusted_text());
  }
  auto bytes = fs_util::read_all(opened->fd(), kMaxGeneratedImageBytes);
  Status written = bytes ? fs_util::atomic_write(target, *bytes, fs_util::kPrivateFileMode) : Status(fail(bytes.error()));
  if (!written) {
    return fail(localized::format_localized("复制生成图片失败: {}", "Could not copy the generated image: {}",
                                            written.error()));
  }
  return target;
}

Result<LocalGeneratedOutput> describe_local_generated_output(const fs::path& path, bool clipboard_copied) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st)) {
    return fail(localized::format_localized("读取生成图片信息失败: {}", "Could not read the generated image: {}",
                                            ec ? ec.message() : "No such file"));
  }
  auto size = fs::is_regular_file(st) ? fs::file_size(path, ec) : 0;
  if (!fs::is_regular_file(st) || ec || size == 0) {
    return fail(std::string(edition::text("生成图片不是有效的普通文件", "The generated image is not a usable plain file")));
  }
  auto media = generated_image_media_type(path);
  if (!media) {
    return fail(
        std::string(edition::text("生成图片格式不支持写入历史", "The generated image's format cannot go into the history")));
  }
  LocalGeneratedOutput out;
  out.path = path;
  out.file_name = path.filename().string();
  if (!usable_name(out.file_name)) out.file_name = "generated.png";
  out.media_type = *media;
  out.size_bytes = size;
  out.clipboard_copied = clipboard_copied;
  return out;
}

types::GeneratedOutput to_generated_output(const LocalGeneratedOutput& output) {
  return {output.path.string(), output.file_name,         output.media_type, output.size_bytes,
          output.delivered,     output.clipboard_copied, output.answer_image};
}

Result<LocalGeneratedOutput> retain_generated_image_for_history(const fs::path& config_dir, const fs::path& source,
                                                                const EnvLookup& env) {
  auto staged = copy_generated_image_to_app_tmp(config_dir, source, env);
  if (!staged) return fail(staged.error());
  return describe_local_generated_output(*staged, false);
}

}  // namespace agent::codex_runtime
