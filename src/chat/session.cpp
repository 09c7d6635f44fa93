#include "chat/session.hpp"

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/edition.hpp"
#include "base/fs_util.hpp"
#include "base/json_input.hpp"
#include "base/localized.hpp"
#include "base/logging.hpp"
#include "chat/convert.hpp"
#include "chat/transcript_repair.hpp"
#include "config/json_reader.hpp"
#include "config/json_writer.hpp"
#include "config/record.hpp"

namespace chat::session {

namespace fs = std::filesystem;

namespace {

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Keeps the file that could not be read under a name of its own; a second
// one in the same millisecond gets a counter.
std::optional<fs::path> move_aside(const fs::path& file) {
  const std::string base = file.string() + ".unreadable-" + std::to_string(now_ms());
  for (int i = 0; i < 100; ++i) {
    fs::path target = i == 0 ? fs::path(base) : fs::path(base + "-" + std::to_string(i));
    std::error_code ec;
    if (fs::exists(target, ec) || ec) continue;
    fs::rename(file, target, ec);
    if (!ec) return target;
    logging::warn("[Chat] Could not move the unreadable conversation aside: {}", ec.message());
    return std::nullopt;
  }
  return std::nullopt;
}

Status write_file(const fs::path& config_dir, std::string_view text) {
  const fs::path file = session_path(config_dir);
  if (auto made = fs_util::make_dirs(file.parent_path(), fs_util::kPrivateDirMode); !made) {
    return fail(localized::format_localized("创建 chat_sessions 目录失败: {}",
                                            "Could not create the chat_sessions folder: {}", made.error()));
  }
  if (auto written = fs_util::atomic_write(file, text, fs_util::kPrivateFileMode); !written) {
    return fail(localized::format_localized("写入 current.json 失败: {}", "Could not write current.json: {}",
                                            written.error()));
  }
  return {};
}

// A conversation whose file is larger than this is read again by the next
// turn rather than kept in memory between turns: with its text and request
// messages kept it takes about three times its file (pictures are inline).
constexpr std::size_t kKeepAtMostBytes = 16u << 20;

}  // namespace

struct Conversation::State {
  fs::path config_dir;
  types::ChatSession session;
  // The file's text as the last save wrote it: the session's own keys up to
  // the opening of its message list (`head_bytes`, 0 while nothing is
  // kept), messages [0, rendered) each two levels deep, and the list's end.
  // The next save changes the keys, appends the later messages and ends the
  // list again.
  std::string text;
  std::size_t head_bytes = 0;
  std::size_t rendered = 0;
  // The token estimates of messages [0, tokens.size()).
  std::vector<std::uint64_t> tokens;
  // The system prompt's message, then the request messages of messages
  // [0, converted).
  std::vector<nlohmann::json> request;
  std::size_t converted = 0;
  // The last save wrote `text`, which holds `session`.
  bool written = false;
  // The tree the file was read into: freeing a large one takes a while, so
  // it goes once the turn is over rather than before its request leaves.
  config::json::Node read_tree;

  void forget_derived() {
    text.clear();
    head_bytes = 0;
    rendered = 0;
    tokens.clear();
    request.clear();
    converted = 0;
  }

  // The file's text, as write_session_pretty writes it.
  const std::string& render() {
    // The session's own keys, written by its record; the messages go where
    // its empty list stands.
    constexpr std::string_view kEmptyEnd = "]\n}", kEnd = "\n  ]\n}";
    types::ChatSession keys{session.session_id, session.created_at, session.updated_at, {}};
    std::string head = types::write_session_pretty(keys);
    if (!head.ends_with("[]\n}")) {
      // Not the form this splices: the whole text, kept for nothing.
      forget_derived();
      text = types::write_session_pretty(session);
      return text;
    }
    head.resize(head.size() - kEmptyEnd.size());
    if (head_bytes == 0) {
      text = head;
    } else {
      text.resize(text.size() - (rendered == 0 ? kEmptyEnd : kEnd).size());
      text.replace(0, head_bytes, head);
    }
    head_bytes = head.size();
    const auto& messages = session.messages;
    for (; rendered < messages.size(); ++rendered) {
      text += rendered == 0 ? "\n    " : ",\n    ";
      config::json::append_pretty(text, config::record::to_node(messages[rendered]), 2);
    }
    text += rendered == 0 ? kEmptyEnd : kEnd;
    return text;
  }
};

Keeper::Keeper() = default;
Keeper::~Keeper() = default;

void Keeper::forget() { (void)take(); }

std::unique_ptr<Conversation::State> Keeper::take() {
  rt::MutexLock lock(mutex_);
  return std::move(state_);
}

void Keeper::put(std::unique_ptr<Conversation::State> state) {
  std::unique_ptr<Conversation::State> replaced;  // freed once the lock is let go
  rt::MutexLock lock(mutex_);
  replaced = std::move(state_);
  state_ = std::move(state);
}

fs::path session_path(const fs::path& config_dir) { return config_dir / "chat_sessions" / "current.json"; }

namespace {

// Where the message list opens in the text, when the file lies around its
// messages exactly as a save lays it out: the list the session's last key,
// each message on lines of its own two levels deep, nothing after the list.
// Each message's text then is the text of what was read from it, and a save
// can keep it rather than render it again. 0 for any other layout.
std::size_t saved_layout(const config::json::TextDocument& doc, std::size_t messages) {
  const auto& members = doc.root.members();
  if (members.empty() || members.back().key != "messages") return 0;
  const config::json::Node& list = members.back().value;
  if (list.kind != config::json::Kind::Array || list.items().size() != messages) return 0;
  const std::string_view text = doc.text;
  std::size_t at = list.begin + 1;
  for (const auto& message : list.items()) {
    const std::string_view before = at == list.begin + 1 ? "\n    " : ",\n    ";
    if (message.begin != at + before.size() || text.substr(at, before.size()) != before) return 0;
    at = message.end;
  }
  return text.substr(at) == (messages == 0 ? "]\n}" : "\n  ]\n}") ? list.begin + 1 : 0;
}

// The stored conversation, and the file's text with where its message list
// opens when it lies as a save lays it out (`head_bytes`, else 0).
struct Stored {
  Loaded loaded;
  std::string text;
  std::size_t head_bytes = 0;
  config::json::Node tree;
};

Stored read_stored(const fs::path& config_dir) {
  const fs::path file = session_path(config_dir);
  auto text = fs_util::read_text_file_if_exists(file, json_input::kChatSession.max_bytes);
  std::string problem;
  if (text && !*text) return {{types::ChatSession::empty(), std::nullopt, std::nullopt}};
  if (text) {
    config::json::TextDocument doc = config::json::parse_text(**text, json_input::kChatSession.max_depth);
    auto parsed = types::read_session(doc);
    if (parsed) {
      Stored out{{std::move(*parsed), std::nullopt, std::nullopt}};
      out.head_bytes = saved_layout(doc, out.loaded.session.messages.size());
      // The tree of a large file is freed here: held through the turn it
      // would add its size again to what the turn already holds.
      if ((*text)->size() <= kKeepAtMostBytes) out.tree = std::move(doc.root);
      if (out.head_bytes != 0) out.text = std::move(**text);
      return out;
    }
    problem = parsed.error();
  } else {
    problem = text.error();
  }
  Stored out{{types::ChatSession::empty(), std::nullopt, problem}};
  out.loaded.set_aside = move_aside(file);
  logging::warn("[Chat] Failed to read current.json; starting an empty session: {} (path: {}, kept as: {})", problem,
                file.string(), out.loaded.set_aside ? out.loaded.set_aside->string() : std::string("-"));
  return out;
}

}  // namespace

Loaded load(const fs::path& config_dir) { return read_stored(config_dir).loaded; }

types::ChatSession load_or_empty(const fs::path& config_dir) { return load(config_dir).session; }

Status save(const fs::path& config_dir, const types::ChatSession& session) {
  return write_file(config_dir, types::write_session_pretty(session));
}

Status clear(Keeper& kept, const fs::path& config_dir) {
  kept.forget();
  const fs::path file = session_path(config_dir);
  std::error_code ec;
  if (fs::symlink_status(file, ec).type() == fs::file_type::not_found || ec) return {};
  if (!fs::remove(file, ec) && ec) {
    return fail(localized::format_localized("删除 current.json 失败: {}", "Could not delete current.json: {}",
                                            ec.message()));
  }
  return {};
}

Conversation Conversation::open(Keeper& kept, const fs::path& config_dir, Loaded* unreadable) {
  std::unique_ptr<State> taken = kept.take();
  if (taken && taken->config_dir == config_dir && taken->written && !taken->text.empty()) {
    // Only while the file holds exactly what that save wrote: whoever wrote
    // it since, and whenever, the file is read again.
    auto text = fs_util::read_file_if_exists(session_path(config_dir), json_input::kChatSession.max_bytes);
    if (text && *text && **text == taken->text) return Conversation(std::move(taken), &kept);
  }
  taken.reset();
  Stored stored = read_stored(config_dir);
  if (unreadable) {
    unreadable->set_aside = std::move(stored.loaded.set_aside);
    unreadable->problem = std::move(stored.loaded.problem);
  }
  Conversation conversation(config_dir, std::move(stored.loaded.session));
  conversation.kept_ = &kept;
  conversation.state_->read_tree = std::move(stored.tree);
  if (stored.head_bytes != 0) {
    // The file's text is what a save of this conversation writes, but for
    // the session's keys, which the next save writes again.
    State& state = *conversation.state_;
    state.text = std::move(stored.text);
    state.head_bytes = stored.head_bytes;
    state.rendered = state.session.messages.size();
    state.written = true;
  }
  return conversation;
}

Conversation::Conversation(fs::path config_dir, types::ChatSession session, Keeper* kept)
    : state_(std::make_unique<State>()), kept_(kept) {
  state_->config_dir = std::move(config_dir);
  state_->session = std::move(session);
}

Conversation::Conversation(std::unique_ptr<State> state, Keeper* kept) : state_(std::move(state)), kept_(kept) {}
Conversation::Conversation(Conversation&& other) noexcept
    : state_(std::move(other.state_)), kept_(std::exchange(other.kept_, nullptr)) {}

Conversation& Conversation::operator=(Conversation&& other) noexcept {
  if (this != &other) {
    keep();
    state_ = std::move(other.state_);
    kept_ = std::exchange(other.kept_, nullptr);
  }
  return *this;
}

Conversation::~Conversation() { keep(); }

void Conversation::keep() noexcept {
  if (!state_ || !kept_) return;
  state_->read_tree = config::json::Node();
  if (!state_->written || state_->text.size() > kKeepAtMostBytes) return;
  kept_->put(std::move(state_));
}

const types::ChatSession& Conversation::session() const { return state_->session; }
const std::vector<types::ChatMessage>& Conversation::messages() const { return state_->session.messages; }

Status Conversation::append(types::ChatMessage message, std::int64_t now_ms) {
  state_->session.messages.push_back(std::move(message));
  state_->session.updated_at = now_ms;
  return save();
}

void Conversation::repair() {
  if (!transcript_repair::repair(state_->session.messages, state_->config_dir)) return;
  // The file no longer holds this conversation until the next save.
  state_->forget_derived();
  state_->written = false;
}

Status Conversation::save() {
  state_->written = false;
  if (auto written = write_file(state_->config_dir, state_->render()); !written) return written;
  state_->written = true;
  return {};
}

std::uint64_t Conversation::estimated_tokens() {
  const auto& messages = state_->session.messages;
  auto& tokens = state_->tokens;
  for (std::size_t i = tokens.size(); i < messages.size(); ++i) {
    tokens.push_back(transcript_repair::estimate_message_tokens(messages[i].content));
  }
  std::uint64_t total = 0;
  for (std::uint64_t t : tokens) total += t;
  return total;
}

const std::vector<nlohmann::json>& Conversation::request_messages(std::string_view system_prompt,
                                                                const agent::read_policy::Protected* places) {
  auto& request = state_->request;
  if (request.empty()) request.emplace_back();
  request.front() = {{"role", "system"}, {"content", system_prompt}};
  const auto& messages = state_->session.messages;
  for (; state_->converted < messages.size(); ++state_->converted) {
    runner::append_openai_messages(messages[state_->converted], &state_->config_dir, request, places);
  }
  return request;
}

}  // namespace chat::session
