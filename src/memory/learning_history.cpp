#include "memory/learning_history.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/fs_util.hpp"
#include "base/json_input.hpp"
#include "base/logging.hpp"
#include "config/text.hpp"
#include "memory/storage_files.hpp"

namespace memory::learning_history {

namespace {

constexpr std::string_view kLearningFolder = ".learning";

std::filesystem::path learning_dir(const std::filesystem::path& config_dir) {
  return storage::memory_dir(config_dir) / kLearningFolder;
}

std::filesystem::path knowledge_history(const std::filesystem::path& config_dir, std::string_view title) {
  return learning_dir(config_dir) / "knowledge" /
         (storage::sanitize_filename(config::text::trim(title)) + ".jsonl");
}

std::string record_line(const LearningHistoryRecord& record) {
  nlohmann::ordered_json line = {{"at", record.at}, {"summary", record.summary}, {"episode_id", record.episode_id}};
  return line.dump() + "\n";
}

Status append_text(const std::filesystem::path& config_dir, const std::filesystem::path& path, std::string_view text) {
  if (auto made = storage::make_tree_dir(config_dir, path.parent_path()); !made) return made;
  auto relative = storage::tree_relative(config_dir, path);
  if (!relative) return fail(relative.error());
  auto fd = fs_util::open_beneath(config_dir, *relative, O_WRONLY | O_APPEND | O_CREAT, fs_util::kPrivateFileMode);
  if (!fd) return fail(fd.error());
  Status written = fs_util::write_all(fd->get(), text);
  if (written && ::fsync(fd->get()) != 0) written = fail(std::strerror(errno));
  return written;
}

// A history file's text; nullopt when there is none.
Result<std::optional<std::string>> read_history(const std::filesystem::path& config_dir, const std::filesystem::path& path) {
  auto relative = storage::tree_relative(config_dir, path);
  if (!relative) return fail(relative.error());
  return fs_util::read_beneath_if_exists(config_dir, *relative, json_input::kHistoryFile.max_bytes);
}

}  // namespace

std::filesystem::path history_file(const std::filesystem::path& config_dir, const HistoryTarget& target) {
  switch (target.kind) {
    case HistoryKind::Profile: return learning_dir(config_dir) / "me.jsonl";
    case HistoryKind::Dictionary: return learning_dir(config_dir) / "dictionary.jsonl";
    default: return knowledge_history(config_dir, target.title);
  }
}

Result<std::vector<LearningHistoryRecord>> list_learning_history_records(const std::filesystem::path& config_dir,
                                                                         const HistoryTarget& target) {
  auto text = read_history(config_dir, history_file(config_dir, target));
  if (!text) return fail(fmt::format("读取写入历史失败: {}", text.error()));
  std::vector<LearningHistoryRecord> out;
  if (!*text) return out;
  std::string_view rest = **text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = config::text::trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    auto read = json_input::parse(line, json_input::crash_cut(json_input::kHistoryFile));
    nlohmann::json value = read ? std::move(*read) : nlohmann::json();
    auto text_of = [&](const char* key) -> const nlohmann::json* {
      if (!value.is_object()) return nullptr;
      auto it = value.find(key);
      return it != value.end() && it->is_string() ? &*it : nullptr;
    };
    const auto* at = text_of("at");
    const auto* summary = text_of("summary");
    const auto* episode = text_of("episode_id");
    if (!at || !summary || !episode) {
      logging::warn("[Memory] Skipped malformed learning history record");
      continue;
    }
    out.push_back({at->get<std::string>(), summary->get<std::string>(), episode->get<std::string>()});
  }
  std::reverse(out.begin(), out.end());
  return out;
}

Status append_learning_history_record(const std::filesystem::path& config_dir, const HistoryTarget& target,
                                      std::string_view summary, std::string_view episode_id) {
  if (config::text::is_blank(summary)) return fail("写入历史摘要不能为空");
  if (config::text::is_blank(episode_id)) return fail("写入历史 episode_id 不能为空");
  LearningHistoryRecord record{storage::format_timestamp(std::chrono::system_clock::now()),
                               std::string(config::text::trim(summary)), std::string(config::text::trim(episode_id))};
  if (auto appended = append_text(config_dir, history_file(config_dir, target), record_line(record)); !appended) {
    return fail(fmt::format("写入历史失败: {}", appended.error()));
  }
  return {};
}

Status rename_knowledge_history(const std::filesystem::path& config_dir, std::string_view old_title,
                                std::string_view new_title) {
  std::filesystem::path from = knowledge_history(config_dir, old_title);
  std::filesystem::path to = knowledge_history(config_dir, new_title);
  if (from == to) return {};
  auto old_text = read_history(config_dir, from);
  if (!old_text) return fail(old_text.error());
  if (!*old_text) return {};
  auto new_text = read_history(config_dir, to);
  if (!new_text) return fail(new_text.error());
  std::string merged = *new_text ? **new_text : std::string();
  if (!merged.empty() && !merged.ends_with('\n')) merged += '\n';
  merged += **old_text;
  if (auto written = storage::write_text_atomically(config_dir, to, merged); !written) return written;
  auto relative = storage::tree_relative(config_dir, from);
  if (!relative) return fail(relative.error());
  if (auto removed = fs_util::unlink_beneath(config_dir, *relative); !removed) return removed;
  return {};
}

}  // namespace memory::learning_history
