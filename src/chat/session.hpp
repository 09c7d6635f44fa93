#pragma once
// The chat's one saved conversation, <config dir>/chat_sessions/current.json:
// loaded at the start of a turn and saved after each change. A save replaces
// the file in one step (temporary file, sync, rename; owner-only), so a crash
// leaves either the old or the new conversation, never half of one; a file
// that cannot be read is moved aside rather than overwritten.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "chat/types.hpp"
#include "rt/mutex.hpp"

namespace agent::read_policy {
class Protected;
}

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

class Keeper;
// Removes the saved conversation, and forgets what `kept` holds of it; a
// missing file is success.
Status clear(Keeper& kept, const std::filesystem::path& config_dir);

// The conversation of a turn together with its file, as their one owner.
// A save writes, for every message that has not changed since it was last
// written, the text written then, and renders only the new and changed
// messages, so a step costs little more than its bytes on disk; each
// message's token estimate and its request messages are kept beside it the
// same way. The file's form and its replacement in one step are save's.
//
// When it goes, the conversation it last saved or read stays in memory (in
// the `Keeper` it was opened with) for the next turn, which takes it while
// the file still holds exactly what that save wrote or that read found: a
// grown conversation is then neither parsed nor rendered again, only its
// bytes read and compared. So the page's load, which opens one, spares the
// first turn after a start its reading. `clear` forgets it.
//
// Used by one turn at a time; what is kept between turns is handed over
// under a lock.
class Conversation {
 public:
  // The stored conversation: the one kept from the last save when the file
  // is still that save's, else as `load` reads it, in which case `unreadable`
  // (when given) learns what `load` tells of a file it moved aside.
  // `kept` outlives the conversation.
  static Conversation open(Keeper& kept, const std::filesystem::path& config_dir, Loaded* unreadable = nullptr);
  // A conversation not read from the file (benchmarks and tests make theirs);
  // `kept` (when given, and outliving it) takes it when it goes.
  Conversation(std::filesystem::path config_dir, types::ChatSession session, Keeper* kept = nullptr);
  Conversation(Conversation&&) noexcept;
  Conversation& operator=(Conversation&&) noexcept;
  ~Conversation();

  const types::ChatSession& session() const;
  const std::vector<types::ChatMessage>& messages() const;
  // Appends the message, moves "updated_at" to `now_ms` and saves.
  Status append(types::ChatMessage message, std::int64_t now_ms);
  // Makes the transcript consistent (transcript_repair); what it changed is
  // rendered again at the next save.
  void repair();
  Status save();
  // The history's token estimate: the sum of every message's estimate.
  std::uint64_t estimated_tokens();
  // The conversation as a chat-completions request's messages: the system
  // prompt first, then each message's (message_to_openai), its stored
  // pictures read under the read policy of `places` (worked out for each
  // picture when null). Valid until the next call that changes the
  // conversation.
  const std::vector<nlohmann::json>& request_messages(std::string_view system_prompt,
                                                      const agent::read_policy::Protected* places = nullptr);

  struct State;

 private:
  Conversation(std::unique_ptr<State> state, Keeper* kept);
  // Hands a saved conversation over to the next `open`.
  void keep() noexcept;
  std::unique_ptr<State> state_;
  Keeper* kept_ = nullptr;
};

// Where the conversation a turn last saved or read waits for the next one.
// The chat's owner keeps one. Thread-safe.
class Keeper {
 public:
  Keeper();
  ~Keeper();
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  void forget();

 private:
  friend class Conversation;
  std::unique_ptr<Conversation::State> take();
  void put(std::unique_ptr<Conversation::State> state);

  rt::Mutex mutex_;
  std::unique_ptr<Conversation::State> state_ GUARDED_BY(mutex_);
};

}  // namespace chat::session
