#pragma once
// Changes a model asked for in the memory tree, held aside until the user
// accepts them on the Memory page. The style and dictionary slots and the
// knowledge notes steer every later chat and voice-assistant run, so text a
// model read once (a page, a note, the clipboard) must not get there by
// itself; a skill a tool changed stays off until it is turned on again for
// the same reason. One change is held per file, the latest the model asked
// for, in `memory/.held/`; a deletion held leaves the note where it is.
// Thread-compatible: each change is one file written atomically; accepting
// a slot holds its core document lock.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace memory::storage {
class CoreDocumentLocks;
}

namespace memory::held_changes {

enum class Action { Write, Delete };

struct HeldChange {
  std::string id;  // new with every change held, so that an accept names what the user saw
  // Below `memory/`: "style.md", "dictionary.md", "knowledge/<name>.md", or
  // a note of the older layout ("<name>.md").
  std::string path;
  Action action = Action::Write;
  std::string text;      // the whole new file, for a write
  bool creates = false;  // a new note: put at a free name beside its path when accepted
  std::string by;        // who asked: "chat", "voice_assistant", "learning"
  std::string held_at;   // RFC 3339 UTC

  bool operator==(const HeldChange&) const = default;
};

// So many changes wait at most; a model asking for more is told so.
inline constexpr std::size_t kMaxHeld = 100;
inline constexpr std::string_view kTooMany =
    "Too many memory changes are already waiting for the user's review on the Memory page; ask the user to look at "
    "them first.";
inline constexpr std::string_view kNoSuchChange = "This change is no longer waiting for review";

// "write", "delete".
std::string_view action_name(Action action);

// Holds `change` (its id and time are made here) in place of any change held
// for the same file, and answers it as held.
Result<HeldChange> hold(const std::filesystem::path& config_dir, HeldChange change);
// The change held for the file `path` (below `memory/`), if any.
Result<std::optional<HeldChange>> held_for(const std::filesystem::path& config_dir, std::string_view path);
// Oldest first.
Result<std::vector<HeldChange>> list(const std::filesystem::path& config_dir);
// The file as it is now, for comparing; none when there is none.
Result<std::optional<std::string>> current_text(const std::filesystem::path& config_dir, const HeldChange& change);
// The revision of such a text (lower-case hex SHA-256, as the store gives
// its files); empty for no file.
std::string revision_of(const std::optional<std::string>& current);
// Makes the change the user accepted; it is then no longer held. Answers it
// with the path it took (a new note's free name). A core slot is written under
// its lock in `locks`, as every other writer of the slot. With
// `expected_revision` (the revision of the file the user was shown beside the
// change) a file that has changed since is left as it is and the change stays
// held: storage::kRevisionConflict.
Result<HeldChange> accept(const std::filesystem::path& config_dir, storage::CoreDocumentLocks& locks,
                          std::string_view id, const std::optional<std::string>& expected_revision = std::nullopt);
// Drops a held change; the file stays as it is.
Status refuse(const std::filesystem::path& config_dir, std::string_view id);
// Drops the change held for `path`, whatever its id (the model taking back
// what it asked for); none held is no error.
Status withdraw(const std::filesystem::path& config_dir, std::string_view path);

}  // namespace memory::held_changes
