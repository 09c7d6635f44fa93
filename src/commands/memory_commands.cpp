#include "commands/memory_commands.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>

#include "base/edition.hpp"
#include "base/fs_util.hpp"
#include "base/logging.hpp"
#include "commands/body.hpp"
#include "commands/encoding.hpp"
#include "commands/services.hpp"
#include "config/companion_records.hpp"
#include "config/dir.hpp"
#include "config/record.hpp"
#include "config/skills/storage.hpp"
#include "config/store/app_state.hpp"
#include "config/text.hpp"
#include "memory/assets.hpp"
#include "memory/dictionary_document.hpp"
#include "memory/held_changes.hpp"
#include "memory/learning_history.hpp"
#include "memory/storage.hpp"
#include "platform/shell.hpp"
#include "rt/blocking_pool.hpp"

namespace memory_commands {

namespace {

namespace assets = memory::assets;
namespace encoding = commands::encoding;
namespace skills = config::skills;
namespace storage = memory::storage;

Result<Answer> file_answer(const Result<storage::MemoryFile>& file) {
  if (!file) return fail(file.error());
  return Answer::json_text(encoding::memory_file(*file));
}

// A change the front end must hear about: "memory-changed" goes out before
// the answer; a failure to send it changes nothing.
Result<Answer> changed(const Call& call, Result<Answer> answer) {
  if (answer && call.app() != nullptr) (void)call.app()->emit(kMemoryChangedEvent, nlohmann::json::object());
  return answer;
}

void refresh_skills(config::AppState& state) {
  // Loaded before the lock is taken: the lock is held for the swap only.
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

// The program's uploads, shared with the job on the blocking pool;
// kUploadsNotRunning without them.
Result<std::shared_ptr<assets::Uploads>> uploads_of(const Call& call) {
  if (!call.services().uploads) return fail(std::string(kUploadsNotRunning));
  return call.services().uploads;
}

}  // namespace

// --- memory and notes ---

Result<Answer> get_core_memory(Call& call) {
  return file_answer(storage::load_core_memory(call.arg<storage::MemoryType>("memoryType")));
}

Result<Answer> save_core_memory_content(Call& call) {
  const auto type = call.arg<storage::MemoryType>("memoryType");
  auto saved = storage::save_core_memory_content(*call.state().core_documents, type, call.arg<std::string>("content"));
  if (saved && type == storage::MemoryType::Dictionary) {
    call.state().dictionary->set(memory::dictionary_document::read_entries(saved->content));
  }
  return changed(call, file_answer(saved));
}

Result<Answer> list_notes(Call&) {
  COMMAND_TRY(notes, storage::list_all_notes());
  return Answer::json_text(encoding::note_summaries(*notes));
}

Result<Answer> get_note(Call& call) { return file_answer(storage::load_note(call.arg<std::string>("id"))); }

Result<Answer> create_note(Call& call) {
  return changed(call, file_answer(storage::create_note(call.arg<std::string>("title"))));
}

Result<Answer> save_note_content(Call& call) {
  return changed(call,
                 file_answer(storage::save_note_content(call.arg<std::string>("id"), call.arg<std::string>("content"))));
}

Result<Answer> save_note_with_metadata(Call& call) {
  return changed(call, file_answer(storage::save_note_with_metadata(
                           call.arg<std::string>("id"), call.arg<std::string>("content"),
                           call.optional_arg<std::string>("description"),
                           call.optional_arg<std::string>("expectedRevision"))));
}

Result<Answer> save_knowledge_note_snapshot(Call& call) {
  return changed(call, file_answer(storage::save_knowledge_note_snapshot(
                           call.arg<std::string>("id"), call.arg<std::string>("title"),
                           call.arg<std::string>("content"), call.optional_arg<std::string>("description"),
                           call.arg<std::string>("expectedRevision"))));
}

Result<Answer> delete_note(Call& call) {
  COMMAND_TRY(deleted, storage::delete_note(call.arg<std::string>("id")));
  return changed(call, Answer::none());
}

Result<Answer> list_memory_learning_history(Call& call) {
  const auto& target = call.arg<std::string>("target");
  auto title = call.optional_arg<std::string>("title");
  COMMAND_TRY(dir, config::get_config_dir());
  namespace history = memory::learning_history;
  history::HistoryTarget chosen;
  if (target == "me") {
    chosen.kind = history::HistoryKind::Profile;
  } else if (target == "dictionary") {
    chosen.kind = history::HistoryKind::Dictionary;
  } else if (target == "knowledge") {
    if (!title || config::text::is_blank(*title)) return fail("Knowledge write history is missing a name");
    chosen.kind = history::HistoryKind::Knowledge;
    chosen.title = std::string(config::text::trim(*title));
  } else {
    return fail("Unknown memory write history type");
  }
  COMMAND_TRY(records, history::list_learning_history_records(*dir, chosen));
  return Answer::json_text(encoding::learning_history(*records));
}

// --- held changes ---

namespace {

namespace held = memory::held_changes;

nlohmann::json held_json(const std::filesystem::path& dir, const held::HeldChange& c) {
  const std::filesystem::path path(c.path);
  std::string kind = "file";
  std::string name = c.path;
  if (c.path == "style.md" || c.path == "dictionary.md") {
    kind = name = path.stem().string();
  } else if (path.extension() == ".md" && (!path.has_parent_path() || path.parent_path() == storage::kKnowledgeFolder)) {
    kind = "note";
    name = path.stem().string();
  }
  nlohmann::json current = nullptr;
  // The page hands it back with an accept, so that a file changed after the
  // user saw it is not overwritten unseen.
  std::string revision;
  if (auto text = held::current_text(dir, c)) {
    revision = held::revision_of(*text);
    if (*text) current = std::move(**text);
  } else {
    logging::warn("[Memory] {}", text.error());
  }
  return {{"id", c.id},       {"path", c.path},     {"kind", kind},        {"name", name},
          {"action", held::action_name(c.action)}, {"creates", c.creates}, {"text", c.text},
          {"current", std::move(current)},          {"by", c.by},          {"heldAt", c.held_at},
          {"currentRevision", std::move(revision)}};
}

}  // namespace

Result<Answer> list_held_memory_changes(Call&) {
  COMMAND_TRY(dir, config::get_config_dir());
  COMMAND_TRY(changes, held::list(*dir));
  nlohmann::json out = nlohmann::json::array();
  for (const auto& c : *changes) out.push_back(held_json(*dir, c));
  return Answer::json_text(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<Answer> accept_held_memory_change(Call& call) {
  COMMAND_TRY(dir, config::get_config_dir());
  COMMAND_TRY(done, held::accept(*dir, *call.state().core_documents, call.arg<std::string>("id"),
                                 call.optional_arg<std::string>("expectedRevision")));
  if (done->path == "dictionary.md") {
    call.state().dictionary->set(memory::dictionary_document::read_entries(done->text));
  }
  return changed(call, Answer::none());
}

Result<Answer> refuse_held_memory_change(Call& call) {
  COMMAND_TRY(dir, config::get_config_dir());
  COMMAND_TRY(refused, held::refuse(*dir, call.arg<std::string>("id")));
  return changed(call, Answer::none());
}

// --- skills ---

Result<Answer> get_skills(Call& call) {
  auto loaded = skills::storage::load_all_skills();
  call.state().skills->set(loaded);
  return Answer::json_text(encoding::skill_list(loaded));
}

Result<Answer> save_skill(Call& call) {
  COMMAND_TRY(saved, skills::storage::save_skill(call.arg<skills::SkillEntry>("skill"),
                                         call.optional_arg<std::string>("originalName")));
  refresh_skills(call.state());
  return Answer::none();
}

Result<Answer> delete_skill(Call& call) {
  const auto& name = call.arg<std::string>("name");
  // The name becomes a folder below skills/: checked before anything is removed.
  COMMAND_TRY(valid, skills::validate_skill_name(name));
  COMMAND_TRY(deleted, skills::storage::delete_skill(name, call.arg<skills::SkillScope>("scope")));
  refresh_skills(call.state());
  return Answer::none();
}

Result<Answer> toggle_skill(Call& call) {
  COMMAND_TRY(toggled, skills::storage::toggle_skill_state(call.arg<std::string>("name"),
                                                   call.arg<skills::SkillScope>("scope"), call.arg<bool>("enabled")));
  refresh_skills(call.state());
  return Answer::none();
}

// --- the user dictionary ---

// The dictionary is the document memory/dictionary.md; the state's list
// follows every change made here.

Result<Answer> get_user_dictionary(Call& call) {
  COMMAND_TRY(entries, memory::dictionary_document::load_entries());
  call.state().dictionary->set(*entries);
  return Answer::json_text(config::record::to_compact(*entries));
}

Result<Answer> save_user_dictionary(Call& call) {
  const auto& entries = call.arg<std::vector<config::DictionaryEntry>>("entries");
  auto stored = memory::dictionary_document::save_entries(*call.state().core_documents, entries);
  if (!stored) {
    return fail(fmt::format(fmt::runtime(edition::text("无法保存词典：{}", "Failed to write dictionary file: {}")),
                            stored.error()));
  }
  logging::debug("Dictionary saved to: {}", encoding::json_string("memory/dictionary.md"));
  call.state().dictionary->set(std::move(*stored));
  return changed(call, Answer::none());
}

// --- attachments ---

Result<Answer> begin_knowledge_asset_upload(Call& call) {
  assets::BeginKnowledgeAssetUploadRequest request{
      call.arg<std::string>("fileName"), call.optional_arg<std::string>("mediaType"),
      call.arg<std::uint64_t>("totalBytes"), call.optional_arg<assets::KnowledgeAssetUploadSource>("source")};
  COMMAND_TRY(uploads, uploads_of(call));
  COMMAND_TRY(dir, config::get_config_dir());
  auto started = blocking(
      [uploads = *uploads, root = *dir, request] {
        return assets::begin_knowledge_asset_upload(*uploads, root, request);
      },
      "[KnowledgeAsset] Begin upload task failed: ", "Failed to start the attachment import. Please try again.");
  if (!started) return fail(started.error());
  return Answer::json_text(encoding::upload_session(*started));
}

Result<Answer> append_knowledge_asset_upload_chunk(Call& call) {
  COMMAND_TRY(uploads, uploads_of(call));
  COMMAND_TRY(dir, config::get_config_dir());
  assets::AppendKnowledgeAssetChunkRequest request{call.arg<std::string>("uploadId"),
                                                   call.arg<std::string>("chunkBase64"),
                                                   call.arg<std::uint64_t>("offset")};
  auto appended = blocking(
      [uploads = *uploads, root = *dir, request = std::move(request)] {
        return assets::append_knowledge_asset_upload_chunk(*uploads, root, request);
      },
      "[KnowledgeAsset] Append upload task failed: ", "The attachment import was interrupted. Please try again.");
  if (!appended) return fail(appended.error());
  return Answer::none();
}

Result<Answer> commit_knowledge_asset_upload(Call& call) {
  COMMAND_TRY(uploads, uploads_of(call));
  COMMAND_TRY(dir, config::get_config_dir());
  auto asset = blocking(
      [uploads = *uploads, root = *dir, id = call.arg<std::string>("uploadId")] {
        return assets::commit_knowledge_asset_upload(*uploads, root, id);
      },
      "[KnowledgeAsset] Commit upload task failed: ", "Failed to save the attachment. Please try again.");
  if (!asset) return fail(asset.error());
  return Answer::json_text(encoding::knowledge_asset(*asset));
}

Result<Answer> abort_knowledge_asset_upload(Call& call) {
  COMMAND_TRY(uploads, uploads_of(call));
  COMMAND_TRY(dir, config::get_config_dir());
  auto aborted = blocking(
      [uploads = *uploads, root = *dir, id = call.arg<std::string>("uploadId")] {
        return assets::abort_knowledge_asset_upload(*uploads, root, id);
      },
      "[KnowledgeAsset] Abort upload task failed: ", "Failed to cancel the attachment import. Please try again.");
  if (!aborted) return fail(aborted.error());
  return Answer::none();
}

Result<Answer> knowledge_asset_exists(Call& call) {
  COMMAND_TRY(dir, config::get_config_dir());
  using Found = Result<std::optional<assets::ManagedAssetPath>>;
  auto found = blocking(
      [root = *dir, reference = call.arg<std::string>("assetPath")] {
        return Result<Found>(assets::resolve_managed_asset_path(root, reference));
      },
      "[KnowledgeAsset] Existence check task failed: ", "Failed to check the attachment. Reopen it and try again.");
  if (!found) return fail(found.error());
  if (!*found) {
    logging::warn("[KnowledgeAsset] Existence check rejected: {}", found->error());
    return fail("Could not verify the attachment. Please add it again.");
  }
  return Answer::boolean(found->value().has_value());
}

Result<Answer> get_knowledge_asset_preview_data_url(Call& call) {
  COMMAND_TRY(dir, config::get_config_dir());
  auto preview = blocking(
      [root = *dir, reference = call.arg<std::string>("assetPath")] {
        return assets::get_knowledge_asset_preview_data_url(root, reference);
      },
      "[KnowledgeAsset] Preview task failed: ", "Failed to preview the attachment. Reopen it and try again.");
  if (!preview) return fail(preview.error());
  return Answer::string(preview->data_url);
}

}  // namespace memory_commands
