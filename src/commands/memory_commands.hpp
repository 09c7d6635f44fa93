#pragma once
// Bodies of the memory, knowledge-note, skill, dictionary and attachment
// upload commands: each calls the memory tree or the skill store, keeps the
// state's skill and dictionary lists in step and tells every window about a
// change of the memory tree ("memory-changed", before the answer). File work
// of unbounded size runs on the blocking pool. Thread-safe.
#include <string_view>

#include "base/result.hpp"
#include "commands/call.hpp"

namespace memory_commands {

using commands::Answer;
using commands::Call;

inline constexpr std::string_view kMemoryChangedEvent = "memory-changed";
inline constexpr std::string_view kUploadsNotRunning = "Attachment uploads are not running in this build";

// --- memory and notes ---
Result<Answer> get_core_memory(Call& call);
Result<Answer> save_core_memory_content(Call& call);
Result<Answer> list_notes(Call& call);
Result<Answer> get_note(Call& call);
Result<Answer> create_note(Call& call);
Result<Answer> save_note_content(Call& call);
Result<Answer> save_note_with_metadata(Call& call);
Result<Answer> save_knowledge_note_snapshot(Call& call);
Result<Answer> delete_note(Call& call);
Result<Answer> list_memory_learning_history(Call& call);

// --- what a model changed in memory, held for the user's review ---
// Each held change with what it is ("kind": "style", "dictionary", "note",
// "file"; "name") and the file as it is now ("current", null when none).
Result<Answer> list_held_memory_changes(Call& call);
// The user's yes on the Memory page (the main window's alone): the change is
// made; a change the model replaced since is no longer there to accept.
Result<Answer> accept_held_memory_change(Call& call);
Result<Answer> refuse_held_memory_change(Call& call);

// --- skills ---
Result<Answer> get_skills(Call& call);
Result<Answer> save_skill(Call& call);
Result<Answer> delete_skill(Call& call);
Result<Answer> toggle_skill(Call& call);

// --- the user dictionary ---
Result<Answer> get_user_dictionary(Call& call);
Result<Answer> save_user_dictionary(Call& call);

// --- attachments ---
Result<Answer> begin_knowledge_asset_upload(Call& call);
Result<Answer> append_knowledge_asset_upload_chunk(Call& call);
Result<Answer> commit_knowledge_asset_upload(Call& call);
Result<Answer> abort_knowledge_asset_upload(Call& call);
Result<Answer> knowledge_asset_exists(Call& call);
Result<Answer> get_knowledge_asset_preview_data_url(Call& call);

}  // namespace memory_commands
