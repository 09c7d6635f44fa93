#include "chat/session.hpp"

#include <chrono>
#include <system_error>

#include "base/edition.hpp"
#include "base/fs_util.hpp"
#include "base/json_input.hpp"
#include "base/localized.hpp"
#include "base/logging.hpp"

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

}  // namespace

fs::path session_path(const fs::path& config_dir) { return config_dir / "chat_sessions" / "current.json"; }

Loaded load(const fs::path& config_dir) {
  const fs::path file = session_path(config_dir);
  auto text = fs_util::read_text_file_if_exists(file, json_input::kChatSession.max_bytes);
  std::string problem;
  if (text && !*text) return {types::ChatSession::empty(), std::nullopt, std::nullopt};
  if (text) {
    auto parsed = types::read_session(**text);
    if (parsed) return {std::move(*parsed), std::nullopt, std::nullopt};
    problem = parsed.error();
  } else {
    problem = text.error();
  }
  Loaded out{types::ChatSession::empty(), std::nullopt, problem};
  out.set_aside = move_aside(file);
  logging::warn("[Chat] Failed to read current.json; starting an empty session: {} (path: {}, kept as: {})", problem,
                file.string(), out.set_aside ? out.set_aside->string() : std::string("-"));
  return out;
}

types::ChatSession load_or_empty(const fs::path& config_dir) { return load(config_dir).session; }

Status save(const fs::path& config_dir, const types::ChatSession& session) {
  const fs::path file = session_path(config_dir);
  if (auto made = fs_util::make_dirs(file.parent_path(), fs_util::kPrivateDirMode); !made) {
    return fail(localized::format_localized("创建 chat_sessions 目录失败: {}",
                                            "Could not create the chat_sessions folder: {}", made.error()));
  }
  if (auto written = fs_util::atomic_write(file, types::write_session_pretty(session), fs_util::kPrivateFileMode);
      !written) {
    return fail(localized::format_localized("写入 current.json 失败: {}", "Could not write current.json: {}",
                                            written.error()));
  }
  return {};
}

Status clear(const fs::path& config_dir) {
  const fs::path file = session_path(config_dir);
  std::error_code ec;
  if (fs::symlink_status(file, ec).type() == fs::file_type::not_found || ec) return {};
  if (!fs::remove(file, ec) && ec) {
    return fail(localized::format_localized("删除 current.json 失败: {}", "Could not delete current.json: {}",
                                            ec.message()));
  }
  return {};
}

}  // namespace chat::session
