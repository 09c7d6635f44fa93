#include "commands/encoding.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

#include "config/skills/builtin.hpp"
#include "memory/assets.hpp"
#include "memory/learning_history.hpp"
#include "memory/storage.hpp"

namespace commands {

namespace {

using nlohmann::ordered_json;

std::string dump(const ordered_json& value) {
  // Texts come from files and the network: a byte that is not UTF-8 is
  // replaced rather than failing the whole answer.
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

template <class T, class F>
std::string array_of(const std::vector<T>& items, F&& encode) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(encode(item));
  return dump(out);
}

}  // namespace

std::string_view answer_kind_name(AnswerKind kind) {
  switch (kind) {
    case AnswerKind::None: return "none";
    case AnswerKind::Boolean: return "boolean";
    case AnswerKind::UnsignedInteger: return "unsigned integer";
    case AnswerKind::String: return "string";
    case AnswerKind::StringOrNull: return "string or null";
    case AnswerKind::Bytes: return "array of byte values";
    case AnswerKind::Json: return "record or list";
  }
  return "";
}

Answer Answer::none() { return {AnswerKind::None, "null"}; }
Answer Answer::boolean(bool value) { return {AnswerKind::Boolean, value ? "true" : "false"}; }
Answer Answer::unsigned_integer(std::uint64_t value) { return {AnswerKind::UnsignedInteger, std::to_string(value)}; }
Answer Answer::string(std::string_view text) { return {AnswerKind::String, encoding::json_string(text)}; }
Answer Answer::string_or_null(const std::optional<std::string>& text) {
  return {AnswerKind::StringOrNull, text ? encoding::json_string(*text) : std::string("null")};
}
Answer Answer::bytes(std::span<const std::uint8_t> bytes) { return {AnswerKind::Bytes, encoding::byte_array(bytes)}; }
Answer Answer::json_text(std::string json) { return {AnswerKind::Json, std::move(json)}; }

}  // namespace commands

namespace commands::encoding {

namespace {
using nlohmann::ordered_json;
namespace storage = memory::storage;
}  // namespace

std::string json_string(std::string_view text) { return dump(ordered_json(std::string(text))); }

std::string byte_array(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(128 + bytes.size() * 4);
  out += '[';
  char digits[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ',';
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, static_cast<unsigned>(bytes[i]));
    out.append(digits, end);
  }
  out += ']';
  return out;
}

std::string text_list(const std::vector<std::string>& items) {
  return array_of(items, [](const std::string& s) { return ordered_json(s); });
}

std::string skill_list(const std::vector<config::skills::SkillEntry>& skills) {
  ordered_json out = ordered_json::array();
  for (const auto& s : skills) {
    if (s.source == config::skills::SkillSource::Builtin && config::skills::builtin::is_hidden_builtin(s.name)) {
      continue;
    }
    out.push_back(ordered_json{{"name", s.name},
                               {"description", s.description},
                               {"content", s.content},
                               {"scope", config::skills::scope_name(s.scope)},
                               {"enabled", s.enabled},
                               {"source", config::skills::source_name(s.source)}});
  }
  return dump(out);
}

std::string memory_file(const storage::MemoryFile& file) {
  ordered_json meta = {{"id", file.meta.id},
                       {"title", file.meta.title},
                       {"type", storage::memory_type_name(file.meta.type)},
                       {"created_at", storage::format_timestamp(file.meta.created_at)},
                       {"updated_at", storage::format_timestamp(file.meta.updated_at)}};
  if (file.meta.description) meta["description"] = *file.meta.description;
  return dump(ordered_json{{"meta", meta}, {"content", file.content}, {"revision", file.revision}});
}

std::string note_summaries(const std::vector<storage::NoteSummary>& notes) {
  return array_of(notes, [](const storage::NoteSummary& s) {
    ordered_json out = {{"id", s.id},
                        {"title", s.title},
                        {"body_preview", s.body_preview},
                        {"updated_at", storage::format_timestamp(s.updated_at)},
                        {"type", storage::memory_type_name(s.type)}};
    if (s.description) out["description"] = *s.description;
    if (!s.heading_titles.empty()) out["heading_titles"] = s.heading_titles;
    if (s.always_load_role) out["always_load_role"] = *s.always_load_role;
    return out;
  });
}

std::string learning_history(const std::vector<memory::learning_history::LearningHistoryRecord>& records) {
  return array_of(records, [](const memory::learning_history::LearningHistoryRecord& r) {
    return ordered_json{{"at", r.at}, {"summary", r.summary}, {"episode_id", r.episode_id}};
  });
}

std::string knowledge_asset(const memory::assets::KnowledgeAsset& a) {
  return dump(ordered_json{{"displayName", a.display_name},
                           {"relativePath", a.relative_path},
                           {"kind", memory::assets::serialize_knowledge_asset_kind(a.kind)},
                           {"mimeType", a.media_type},
                           {"sizeBytes", a.size},
                           {"markdown", a.markdown}});
}

std::string upload_session(const memory::assets::KnowledgeAssetUploadStart& start) {
  return dump(ordered_json{
      {"uploadId", start.upload_id}, {"nextOffset", start.next_offset}, {"maxChunkBytes", start.max_chunk_bytes}});
}

}  // namespace commands::encoding
