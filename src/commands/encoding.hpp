#pragma once
// The JSON forms of command answers: the scalar encodings of the dispatch and
// the records and lists the front end parses (a wire format: members, their
// order, and when one is left out or null). Compact JSON, UTF-8 (invalid bytes
// replaced), numbers that are not finite as null. Thread-safe.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/skills/skills.hpp"

namespace memory::storage {
struct MemoryFile;
struct NoteSummary;
}  // namespace memory::storage
namespace memory::learning_history {
struct LearningHistoryRecord;
}
namespace memory::assets {
struct KnowledgeAsset;
struct KnowledgeAssetUploadStart;
}  // namespace memory::assets

namespace commands {

// What kind of value a command answers with on success.
enum class AnswerKind {
  None,             // null
  Boolean,
  UnsignedInteger,
  String,
  StringOrNull,
  Bytes,            // an array of byte values
  Json,             // a record or a list (its Part's form), or null where the command says so
};
std::string_view answer_kind_name(AnswerKind kind);

// A success answer: its kind and its JSON text.
struct Answer {
  AnswerKind kind = AnswerKind::None;
  std::string json = "null";

  static Answer none();
  static Answer boolean(bool value);
  static Answer unsigned_integer(std::uint64_t value);
  static Answer string(std::string_view text);
  static Answer string_or_null(const std::optional<std::string>& text);
  static Answer bytes(std::span<const std::uint8_t> bytes);
  // `json` is already the answer's JSON text.
  static Answer json_text(std::string json);
};

}  // namespace commands

namespace commands::encoding {

// A JSON string with the standard escapes.
std::string json_string(std::string_view text);
// "[0,9,10,255]": every byte's digits straight into the buffer.
std::string byte_array(std::span<const std::uint8_t> bytes);
// A JSON array of strings, in order.
std::string text_list(const std::vector<std::string>& items);

// The skill list of "get_skills": the hidden built-in skills are left out
// (user skills of those names stay), the rest in order.
std::string skill_list(const std::vector<config::skills::SkillEntry>& skills);
std::string memory_file(const memory::storage::MemoryFile& file);
std::string note_summaries(const std::vector<memory::storage::NoteSummary>& notes);
std::string learning_history(const std::vector<memory::learning_history::LearningHistoryRecord>& records);
std::string knowledge_asset(const memory::assets::KnowledgeAsset& asset);
std::string upload_session(const memory::assets::KnowledgeAssetUploadStart& start);

}  // namespace commands::encoding
