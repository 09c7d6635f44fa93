#pragma once
// The write histories that the learning agent keeps, one JSON line per write:
// `memory/.learning/me.jsonl` (the profile), `dictionary.jsonl` and
// `knowledge/<title made file-safe>.jsonl` (one knowledge note).
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace memory::learning_history {

struct LearningHistoryRecord {
  std::string at;  // RFC 3339 UTC
  std::string summary;
  std::string episode_id;

  bool operator==(const LearningHistoryRecord&) const = default;
};

enum class HistoryKind { Profile, Dictionary, Knowledge };

struct HistoryTarget {
  HistoryKind kind = HistoryKind::Dictionary;
  std::string title;  // the note's title, for Knowledge
};

std::filesystem::path history_file(const std::filesystem::path& config_dir, const HistoryTarget& target);

// Newest first; a missing file is an empty list; malformed lines are skipped
// with a warning. Error: "读取写入历史失败: {}".
Result<std::vector<LearningHistoryRecord>> list_learning_history_records(const std::filesystem::path& config_dir,
                                                                         const HistoryTarget& target);

// Appends one record stamped now. Errors: "写入历史摘要不能为空" for a blank
// summary, "写入历史 episode_id 不能为空" for a blank episode id.
Status append_learning_history_record(const std::filesystem::path& config_dir, const HistoryTarget& target,
                                      std::string_view summary, std::string_view episode_id);

// Moves a note's history to its new title; records already kept under the
// new title stay first. Nothing to move is no error.
Status rename_knowledge_history(const std::filesystem::path& config_dir, std::string_view old_title,
                                std::string_view new_title);

}  // namespace memory::learning_history
