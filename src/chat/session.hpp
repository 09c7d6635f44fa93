#pragma once
// The chat's one saved conversation, <config dir>/chat_sessions/current.json:
// loaded at the start of a turn and saved after each change. A save replaces
// the file in one step (temporary file, sync, rename; owner-only), so a crash
// leaves either the old or the new conversation, never half of one; a file
// that cannot be read is moved aside rather than overwritten.
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "chat/types.hpp"

namespace chat::session {

std::filesystem::path session_path(const std::filesystem::path& config_dir);

struct Loaded {
  types::ChatSession session;
  // Where an unreadable or unparsable file was moved to, so the page can say
  // the old conversation was kept aside; and why it could not be read.
  std::optional<std::filesystem::path> set_aside;
  std::optional<std::string> problem;
};

// Never fails: no file gives a new empty session; a file that cannot be read
// or parsed is renamed beside itself ("current.json.unreadable-<ms>") and a
// new empty session comes back.
Loaded load(const std::filesystem::path& config_dir);
types::ChatSession load_or_empty(const std::filesystem::path& config_dir);

Status save(const std::filesystem::path& config_dir, const types::ChatSession& session);
// Removes the saved conversation; a missing file is success.
Status clear(const std::filesystem::path& config_dir);

}  // namespace chat::session
