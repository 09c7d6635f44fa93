#include "app/memory_commands.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>

#include "base/fs_util.hpp"
#include "base/json_input.hpp"
#include "base/logging.hpp"
#include "config/companion_records.hpp"
#include "config/dir.hpp"
#include "config/text.hpp"
#include "config/skills/builtin.hpp"
#include "config/skills/storage.hpp"
#include "config/store/app_state.hpp"
#include "memory/assets.hpp"
#include "memory/learning_history.hpp"
#include "memory/storage.hpp"
#include "rt/blocking_pool.hpp"

namespace memory_commands {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace assets = memory::assets;
namespace skills = config::skills;
namespace storage = memory::storage;

constexpr std::string_view kMemoryChanged = "memory-changed";

// --- arguments ---

std::string describe(const json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return fmt::format("boolean `{}`", value.get<bool>());
  if (value.is_number_integer()) return fmt::format("integer `{}`", value.dump());
  if (value.is_number_float()) return fmt::format("floating point `{}`", value.dump());
  if (value.is_string()) return fmt::format("string {}", value.dump());
  if (value.is_array()) return "sequence";
  return "map";
}

// Value readers: the error is the inner part of the dispatch's text.
Result<std::string> as_string(const json& v) {
  if (!v.is_string()) return fail(fmt::format("invalid type: {}, expected a string", describe(v)));
  return v.get<std::string>();
}

Result<bool> as_boolean(const json& v) {
  if (!v.is_boolean()) return fail(fmt::format("invalid type: {}, expected a boolean", describe(v)));
  return v.get<bool>();
}

template <class T>
Result<T> as_choice(const json& v, std::optional<T> (*parse)(std::string_view), std::string_view expected) {
  auto text = as_string(v);
  if (!text) return fail(text.error());
  if (auto parsed = parse(*text)) return *parsed;
  return fail(fmt::format("unknown variant `{}`, expected {}", *text, expected));
}

constexpr std::string_view kMemoryTypes = "one of `dictionary`, `style`, `user`, `preference`, `note`";
constexpr std::string_view kScopes = "`voice_input` or `voice_assistant`";
constexpr std::string_view kSkillSources = "`builtin` or `user`";
constexpr std::string_view kSources = "`paste` or `drop`";

// A skill as the front end sends it: all six fields required.
Result<skills::SkillEntry> as_skill(const json& v) {
  if (!v.is_object()) return fail(fmt::format("invalid type: {}, expected struct SkillEntry", describe(v)));
  for (const char* key : {"name", "description", "content", "scope", "enabled", "source"}) {
    if (!v.contains(key)) return fail(fmt::format("missing field `{}`", key));
  }
  auto name = as_string(v.at("name"));
  if (!name) return fail(name.error());
  auto description = as_string(v.at("description"));
  if (!description) return fail(description.error());
  auto content = as_string(v.at("content"));
  if (!content) return fail(content.error());
  auto scope = as_choice<skills::SkillScope>(v.at("scope"), skills::parse_scope, kScopes);
  if (!scope) return fail(scope.error());
  auto enabled = as_boolean(v.at("enabled"));
  if (!enabled) return fail(enabled.error());
  auto source = as_choice<skills::SkillSource>(v.at("source"), skills::parse_source, kSkillSources);
  if (!source) return fail(source.error());
  return skills::SkillEntry{*name, *description, *content, *scope, *enabled, *source};
}

// Reads the arguments of one call by their camelCase keys, with the
// dispatch's error texts.
class Args {
 public:
  Args(std::string_view command, std::string_view args_json) : command_(command) {
    auto read = json_input::parse(args_json, json_input::kPageMessage);
    doc_ = read && read->is_object() ? std::move(*read) : json::object();
  }

  template <class T>
  Result<T> required(std::string_view key, Result<T> (*read)(const json&)) const {
    const json* value = find(key);
    if (value == nullptr) return invalid(key, fmt::format("command {} missing required key {}", command_, key));
    return wrap(key, read(*value));
  }

  template <class T>
  Result<std::optional<T>> optional(std::string_view key, Result<T> (*read)(const json&)) const {
    const json* value = find(key);
    if (value == nullptr || value->is_null()) return std::optional<T>();
    auto read_value = wrap(key, read(*value));
    if (!read_value) return fail(read_value.error());
    return std::optional<T>(std::move(*read_value));
  }

  Result<std::string> string(std::string_view key) const { return required(key, as_string); }
  Result<std::optional<std::string>> optional_string(std::string_view key) const { return optional(key, as_string); }
  Result<bool> boolean(std::string_view key) const { return required(key, as_boolean); }

  Result<std::uint64_t> unsigned_integer(std::string_view key) const {
    return required<std::uint64_t>(key, [](const json& v) -> Result<std::uint64_t> {
      if (v.is_number_unsigned()) return v.get<std::uint64_t>();
      if (v.is_number_integer()) return fail(fmt::format("invalid value: {}, expected u64", describe(v)));
      return fail(fmt::format("invalid type: {}, expected u64", describe(v)));
    });
  }

 private:
  const json* find(std::string_view key) const {
    auto it = doc_.find(std::string(key));
    return it == doc_.end() ? nullptr : &*it;
  }

  template <class T>
  Result<T> wrap(std::string_view key, Result<T> value) const {
    if (!value) return invalid(key, value.error());
    return value;
  }

  std::unexpected<std::string> invalid(std::string_view key, const std::string& inner) const {
    return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, inner));
  }

  std::string command_;
  json doc_;
};

Result<storage::MemoryType> as_memory_type(const json& v) {
  return as_choice<storage::MemoryType>(v, storage::parse_memory_type, kMemoryTypes);
}
Result<skills::SkillScope> as_scope(const json& v) {
  return as_choice<skills::SkillScope>(v, skills::parse_scope, kScopes);
}
Result<assets::KnowledgeAssetUploadSource> as_upload_source(const json& v) {
  return as_choice<assets::KnowledgeAssetUploadSource>(v, assets::parse_upload_source, kSources);
}

// --- answers ---

ordered_json memory_file_json(const storage::MemoryFile& file) {
  ordered_json meta = {{"id", file.meta.id},
                       {"title", file.meta.title},
                       {"type", storage::memory_type_name(file.meta.type)},
                       {"created_at", storage::format_timestamp(file.meta.created_at)},
                       {"updated_at", storage::format_timestamp(file.meta.updated_at)}};
  if (file.meta.description) meta["description"] = *file.meta.description;
  return {{"meta", meta}, {"content", file.content}, {"revision", file.revision}};
}

ordered_json note_summary_json(const storage::NoteSummary& s) {
  ordered_json out = {{"id", s.id},
                      {"title", s.title},
                      {"body_preview", s.body_preview},
                      {"updated_at", storage::format_timestamp(s.updated_at)},
                      {"type", storage::memory_type_name(s.type)}};
  if (s.description) out["description"] = *s.description;
  if (!s.heading_titles.empty()) out["heading_titles"] = s.heading_titles;
  if (s.always_load_role) out["always_load_role"] = *s.always_load_role;
  return out;
}

ordered_json skill_json(const skills::SkillEntry& s) {
  return {{"name", s.name},
          {"description", s.description},
          {"content", s.content},
          {"scope", skills::scope_name(s.scope)},
          {"enabled", s.enabled},
          {"source", skills::source_name(s.source)}};
}

ordered_json asset_json(const assets::KnowledgeAsset& a) {
  return {{"displayName", a.display_name},
          {"relativePath", a.relative_path},
          {"kind", assets::serialize_knowledge_asset_kind(a.kind)},
          {"mimeType", a.media_type},
          {"sizeBytes", a.size},
          {"markdown", a.markdown}};
}

template <class T, class F>
std::string array_of(const std::vector<T>& items, F&& encode) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(encode(item));
  return out.dump();
}

Result<std::string> file_answer(Result<storage::MemoryFile> file) {
  if (!file) return fail(file.error());
  return memory_file_json(*file).dump();
}

// A change the front end must hear about: "memory-changed" goes out before the answer.
Result<std::string> changed(const Host& host, Result<std::string> answer) {
  if (answer && host.emit) host.emit(kMemoryChanged);
  return answer;
}

Result<config::AppState*> managed_state(const Host& host, std::string_view command) {
  if (host.state == nullptr) {
    return fail(fmt::format(
        "state not managed for field `state` on command `{}`. You must call `.manage()` before using this command",
        command));
  }
  return host.state;
}

void refresh_skills(config::AppState& state) {
  auto loaded = skills::storage::load_all_skills();
  state.skills->set(std::move(loaded));
}

// Runs file work on the blocking pool; a job that ends without a result is
// logged and answered with the command's fixed text.
template <class F>
auto blocking(F&& job, std::string_view log_line, std::string_view answer) -> decltype(job()) {
  try {
    return rt::spawn_blocking(std::forward<F>(job)).get();
  } catch (const std::exception& e) {
    logging::error("{}{}", log_line, e.what());
  } catch (...) {
    logging::error("{}{}", log_line, "unknown failure");
  }
  return fail(std::string(answer));
}

using Body = Result<std::string> (*)(const Args&, const Host&, std::string_view command);

#define TRY(var, expr)                      \
  auto var = (expr);                        \
  if (!var) return fail(var.error())

// --- memory and notes ---

Result<std::string> get_core_memory(const Args& a, const Host&, std::string_view) {
  TRY(type, a.required("memoryType", as_memory_type));
  return file_answer(storage::load_core_memory(*type));
}

Result<std::string> list_notes(const Args&, const Host&, std::string_view) {
  TRY(notes, storage::list_all_notes());
  return array_of(*notes, note_summary_json);
}

Result<std::string> get_note(const Args& a, const Host&, std::string_view) {
  TRY(id, a.string("id"));
  return file_answer(storage::load_note(*id));
}

Result<std::string> save_note_with_metadata(const Args& a, const Host& host, std::string_view) {
  TRY(id, a.string("id"));
  TRY(content, a.string("content"));
  TRY(description, a.optional_string("description"));
  TRY(expected, a.optional_string("expectedRevision"));
  return changed(host, file_answer(storage::save_note_with_metadata(*id, *content, *description, *expected)));
}

Result<std::string> save_note_content(const Args& a, const Host& host, std::string_view) {
  TRY(id, a.string("id"));
  TRY(content, a.string("content"));
  return changed(host, file_answer(storage::save_note_content(*id, *content)));
}

Result<std::string> save_knowledge_note_snapshot(const Args& a, const Host& host, std::string_view) {
  TRY(id, a.string("id"));
  TRY(title, a.string("title"));
  TRY(content, a.string("content"));
  TRY(description, a.optional_string("description"));
  TRY(expected, a.string("expectedRevision"));
  return changed(host,
                 file_answer(storage::save_knowledge_note_snapshot(*id, *title, *content, *description, *expected)));
}

Result<std::string> delete_note(const Args& a, const Host& host, std::string_view) {
  TRY(id, a.string("id"));
  TRY(deleted, storage::delete_note(*id));
  return changed(host, std::string("null"));
}

Result<std::string> create_note(const Args& a, const Host& host, std::string_view) {
  TRY(title, a.string("title"));
  return changed(host, file_answer(storage::create_note(*title)));
}

Result<std::string> save_core_memory_content(const Args& a, const Host& host, std::string_view) {
  TRY(type, a.required("memoryType", as_memory_type));
  TRY(content, a.string("content"));
  return changed(host, file_answer(storage::save_core_memory_content(*type, *content)));
}

Result<std::string> list_memory_learning_history(const Args& a, const Host&, std::string_view) {
  TRY(target, a.string("target"));
  TRY(title, a.optional_string("title"));
  TRY(dir, config::get_config_dir());
  memory::learning_history::HistoryTarget history;
  if (*target == "me") {
    history.kind = memory::learning_history::HistoryKind::Profile;
  } else if (*target == "dictionary") {
    history.kind = memory::learning_history::HistoryKind::Dictionary;
  } else if (*target == "knowledge") {
    if (!*title || config::text::is_blank(**title)) return fail("Knowledge write history is missing a name");
    history.kind = memory::learning_history::HistoryKind::Knowledge;
    history.title = std::string(config::text::trim(**title));
  } else {
    return fail("Unknown memory write history type");
  }
  TRY(records, memory::learning_history::list_learning_history_records(*dir, history));
  return array_of(*records, [](const memory::learning_history::LearningHistoryRecord& r) {
    return ordered_json{{"at", r.at}, {"summary", r.summary}, {"episode_id", r.episode_id}};
  });
}

// --- skills ---

Result<std::string> get_skills(const Args&, const Host& host, std::string_view command) {
  TRY(state, managed_state(host, command));
  auto loaded = skills::storage::load_all_skills();
  (*state)->skills->set(loaded);
  std::erase_if(loaded, [](const skills::SkillEntry& s) {
    return s.source == skills::SkillSource::Builtin && skills::builtin::is_hidden_builtin(s.name);
  });
  return array_of(loaded, skill_json);
}

Result<std::string> save_skill(const Args& a, const Host& host, std::string_view command) {
  TRY(skill, a.required("skill", as_skill));
  TRY(original, a.optional_string("originalName"));
  TRY(state, managed_state(host, command));
  TRY(saved, skills::storage::save_skill(*skill, *original));
  refresh_skills(**state);
  return std::string("null");
}

Result<std::string> delete_skill(const Args& a, const Host& host, std::string_view command) {
  TRY(name, a.string("name"));
  TRY(scope, a.required("scope", as_scope));
  TRY(state, managed_state(host, command));
  TRY(valid, skills::validate_skill_name(*name));
  TRY(deleted, skills::storage::delete_skill(*name, *scope));
  refresh_skills(**state);
  return std::string("null");
}

Result<std::string> toggle_skill(const Args& a, const Host& host, std::string_view command) {
  TRY(name, a.string("name"));
  TRY(scope, a.required("scope", as_scope));
  TRY(enabled, a.boolean("enabled"));
  TRY(state, managed_state(host, command));
  TRY(toggled, skills::storage::toggle_skill_state(*name, *scope, *enabled));
  refresh_skills(**state);
  return std::string("null");
}

// --- the user dictionary ---

Result<std::vector<config::DictionaryEntry>> as_dictionary_entries(const json& v) {
  return config::record::from_value<std::vector<config::DictionaryEntry>>(v);
}

Result<std::string> get_user_dictionary(const Args&, const Host& host, std::string_view command) {
  TRY(state, managed_state(host, command));
  return config::record::to_compact((*state)->dictionary->get());
}

Result<std::string> save_user_dictionary(const Args& a, const Host& host, std::string_view command) {
  TRY(entries, a.required("entries", as_dictionary_entries));
  TRY(state, managed_state(host, command));
  TRY(dir, config::get_config_dir());
  std::filesystem::path file = *dir / "dictionary.json";
  // Written through a temporary file: a failed save keeps the previous dictionary.
  if (auto written = fs_util::write_private_file(file, config::record::to_pretty(*entries)); !written) {
    return fail(fmt::format("Failed to write dictionary file: {}", written.error()));
  }
  logging::debug("Dictionary saved to: {}", json(file.string()).dump());
  (*state)->dictionary->set(std::move(*entries));
  return std::string("null");
}

// --- attachments ---

Result<std::string> begin_upload(const Args& a, const Host&, std::string_view) {
  assets::BeginKnowledgeAssetUploadRequest request;
  TRY(file_name, a.string("fileName"));
  TRY(media_type, a.optional_string("mediaType"));
  TRY(total, a.unsigned_integer("totalBytes"));
  TRY(source, a.optional("source", as_upload_source));
  request = {*file_name, *media_type, *total, *source};
  TRY(dir, config::get_config_dir());
  auto started = blocking([root = *dir, request] { return assets::begin_knowledge_asset_upload(root, request); },
                          "[KnowledgeAsset] Begin upload task failed: ",
                          "Failed to start the attachment import. Please try again.");
  if (!started) return fail(started.error());
  return ordered_json{{"uploadId", started->upload_id},
                      {"nextOffset", started->next_offset},
                      {"maxChunkBytes", started->max_chunk_bytes}}
      .dump();
}

Result<std::string> append_upload_chunk(const Args& a, const Host&, std::string_view) {
  TRY(id, a.string("uploadId"));
  TRY(chunk, a.string("chunkBase64"));
  TRY(offset, a.unsigned_integer("offset"));
  TRY(dir, config::get_config_dir());
  assets::AppendKnowledgeAssetChunkRequest request{*id, std::move(*chunk), *offset};
  auto appended = blocking(
      [root = *dir, request = std::move(request)] { return assets::append_knowledge_asset_upload_chunk(root, request); },
      "[KnowledgeAsset] Append upload task failed: ", "The attachment import was interrupted. Please try again.");
  if (!appended) return fail(appended.error());
  return std::string("null");
}

Result<std::string> commit_upload(const Args& a, const Host&, std::string_view) {
  TRY(id, a.string("uploadId"));
  TRY(dir, config::get_config_dir());
  auto asset = blocking([root = *dir, id = *id] { return assets::commit_knowledge_asset_upload(root, id); },
                        "[KnowledgeAsset] Commit upload task failed: ", "Failed to save the attachment. Please try again.");
  if (!asset) return fail(asset.error());
  return asset_json(*asset).dump();
}

Result<std::string> abort_upload(const Args& a, const Host&, std::string_view) {
  TRY(id, a.string("uploadId"));
  TRY(dir, config::get_config_dir());
  auto aborted = blocking([root = *dir, id = *id] { return assets::abort_knowledge_asset_upload(root, id); },
                          "[KnowledgeAsset] Abort upload task failed: ",
                          "Failed to cancel the attachment import. Please try again.");
  if (!aborted) return fail(aborted.error());
  return std::string("null");
}

Result<std::string> knowledge_asset_exists(const Args& a, const Host&, std::string_view) {
  TRY(reference, a.string("assetPath"));
  TRY(dir, config::get_config_dir());
  using Found = Result<std::optional<assets::ManagedAssetPath>>;
  auto found = blocking(
      [root = *dir, reference = *reference] { return Result<Found>(assets::resolve_managed_asset_path(root, reference)); },
      "[KnowledgeAsset] Existence check task failed: ", "Failed to check the attachment. Reopen it and try again.");
  if (!found) return fail(found.error());
  if (!*found) {
    logging::warn("[KnowledgeAsset] Existence check rejected: {}", found->error());
    return fail("Could not verify the attachment. Please add it again.");
  }
  return std::string(**found ? "true" : "false");
}

Result<std::string> preview_data_url(const Args& a, const Host&, std::string_view) {
  TRY(reference, a.string("assetPath"));
  TRY(dir, config::get_config_dir());
  auto preview = blocking(
      [root = *dir, reference = *reference] { return assets::get_knowledge_asset_preview_data_url(root, reference); },
      "[KnowledgeAsset] Preview task failed: ", "Failed to preview the attachment. Reopen it and try again.");
  if (!preview) return fail(preview.error());
  return json(preview->data_url).dump();
}

#undef TRY

struct Command {
  std::string_view name;
  Body body;
};

constexpr Command kCommands[] = {
    {"get_core_memory", get_core_memory},
    {"list_notes", list_notes},
    {"get_note", get_note},
    {"save_note_with_metadata", save_note_with_metadata},
    {"save_note_content", save_note_content},
    {"save_knowledge_note_snapshot", save_knowledge_note_snapshot},
    {"delete_note", delete_note},
    {"create_note", create_note},
    {"save_core_memory_content", save_core_memory_content},
    {"list_memory_learning_history", list_memory_learning_history},
    {"get_skills", get_skills},
    {"save_skill", save_skill},
    {"delete_skill", delete_skill},
    {"toggle_skill", toggle_skill},
    {"get_user_dictionary", get_user_dictionary},
    {"save_user_dictionary", save_user_dictionary},
    {"begin_knowledge_asset_upload", begin_upload},
    {"append_knowledge_asset_upload_chunk", append_upload_chunk},
    {"commit_knowledge_asset_upload", commit_upload},
    {"abort_knowledge_asset_upload", abort_upload},
    {"knowledge_asset_exists", knowledge_asset_exists},
    {"get_knowledge_asset_preview_data_url", preview_data_url},
};

}  // namespace

const std::vector<std::string_view>& command_names() {
  static const std::vector<std::string_view> kNames = [] {
    std::vector<std::string_view> names;
    for (const auto& c : kCommands) names.push_back(c.name);
    return names;
  }();
  return kNames;
}

std::optional<Result<std::string>> handle(std::string_view command, std::string_view args_json, const Host& host) {
  for (const auto& c : kCommands) {
    if (c.name == command) return c.body(Args(command, args_json), host, command);
  }
  return std::nullopt;
}

}  // namespace memory_commands
