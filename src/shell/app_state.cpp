#include "shell/app_state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <set>

#include "base/fs_util.hpp"
#include "base/json_input.hpp"
#include "base/logging.hpp"
#include "base/random_id.hpp"
#include "config/dir.hpp"
#include "rt/mutex.hpp"

namespace app_state {

namespace {

constexpr const char* kFileName = "app_state.json";
constexpr const char* kExpected = "struct AppState";

// Serialises first-time creation within the process; the directory lock below
// does the same across processes.
rt::Mutex g_create_mutex;

class DirLock {
 public:
  explicit DirLock(const std::filesystem::path& dir) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~DirLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

 private:
  int fd_ = -1;
};


Result<std::optional<std::string>> read_created_date(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return fail(fmt::format("invalid type: {}, expected a string", value.type_name()));
  return std::optional<std::string>(value.get<std::string>());
}

Result<AppState> load(const std::filesystem::path& path) {
  auto text = fs_util::read_file(path, json_input::kStateFile.max_bytes);
  if (!text) return fail(text.error());
  return parse(*text);
}

}  // namespace

std::string new_uuid_v4() { return random_id::uuid_v4(); }

std::string today_local() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

Result<std::filesystem::path> app_state_path() {
  auto dir = config::get_config_dir();
  if (!dir) return fail(fmt::format("Failed to get config directory: {}", dir.error()));
  return *dir / kFileName;
}

namespace {

// Notes whether a key of the top-level object repeats: nlohmann keeps the
// last one, the record refuses it.
class RepeatedTopKey final : public json_input::AcceptAll {
 public:
  bool begin_object() override { return enter(); }
  bool begin_array() override { return enter(); }
  bool end_object() override { return leave(); }
  bool end_array() override { return leave(); }
  bool key(std::string& key) override {
    if (depth_ == 1 && !keys_.insert(key).second) repeated = true;
    return true;
  }
  bool repeated = false;

 private:
  bool enter() {
    ++depth_;
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }
  int depth_ = 0;
  std::set<std::string> keys_;
};

}  // namespace

Result<AppState> parse(std::string_view text) {
  RepeatedTopKey keys;
  if (auto read = json_input::read_events(text, json_input::crash_cut(json_input::kStateFile), keys); !read) return fail(read.error());
  auto parsed = json_input::parse(text, json_input::crash_cut(json_input::kStateFile));
  if (!parsed) return fail(parsed.error());
  const nlohmann::json& value = *parsed;
  bool duplicate = keys.repeated;
  AppState state;
  if (value.is_object()) {
    if (duplicate) return fail("duplicate field in struct AppState");
    auto id = value.find("user_id");
    if (id == value.end()) return fail("missing field `user_id`");
    if (!id->is_string()) return fail(fmt::format("invalid type: {}, expected a string", id->type_name()));
    state.user_id = id->get<std::string>();
    if (auto date = value.find("created_date"); date != value.end()) {
      auto read = read_created_date(*date);
      if (!read) return fail(read.error());
      state.created_date = *read;
    }
    return state;
  }
  if (value.is_array()) {
    if (value.empty()) return fail("invalid length 0, expected struct AppState with 2 elements");
    if (value.size() > 2) return fail(fmt::format("invalid length {}, expected struct AppState with 2 elements", value.size()));
    if (!value[0].is_string()) return fail(fmt::format("invalid type: {}, expected a string", value[0].type_name()));
    state.user_id = value[0].get<std::string>();
    if (value.size() == 2) {
      auto read = read_created_date(value[1]);
      if (!read) return fail(read.error());
      state.created_date = *read;
    }
    return state;
  }
  return fail(fmt::format("invalid type: {}, expected {}", value.type_name(), kExpected));
}

std::string serialize(const AppState& state) {
  nlohmann::ordered_json j;
  j["user_id"] = state.user_id;
  j["created_date"] = state.created_date.value_or("");
  return j.dump(2);
}

std::optional<std::string> get_or_create_user_id() {
  auto attempt = []() -> Result<std::string> {
    auto path = app_state_path();
    if (!path) return fail(path.error());
    std::error_code ec;
    if (std::filesystem::symlink_status(*path, ec).type() != std::filesystem::file_type::not_found && !ec) {
      auto state = load(*path);
      if (!state) return fail(state.error());
      return state->user_id;
    }
    rt::MutexLock lock(g_create_mutex);
    DirLock dir_lock(path->parent_path());
    // Another caller may have made the record while we waited.
    if (std::filesystem::symlink_status(*path, ec).type() != std::filesystem::file_type::not_found && !ec) {
      auto state = load(*path);
      if (!state) return fail(state.error());
      return state->user_id;
    }
    AppState state{new_uuid_v4(), today_local()};
    if (state.user_id.empty()) return fail("random source unavailable");
    if (auto made = fs_util::make_dirs(path->parent_path(), fs_util::kPrivateDirMode); !made) return fail(made.error());
    if (auto written = fs_util::atomic_write(*path, serialize(state)); !written) return fail(written.error());
    logging::debug("Created new user_id: {}", state.user_id);
    return state.user_id;
  };
  auto id = attempt();
  if (!id) {
    logging::debug("Failed to get/create user_id: {}", id.error());
    return std::nullopt;
  }
  return *id;
}

bool is_new_user() {
  auto answer = []() -> Result<bool> {
    auto path = app_state_path();
    if (!path) return fail(path.error());
    std::error_code ec;
    if (std::filesystem::symlink_status(*path, ec).type() == std::filesystem::file_type::not_found) return true;
    auto state = load(*path);
    if (!state) return fail(state.error());
    return state->created_date == today_local();
  };
  auto result = answer();
  if (!result) {
    logging::debug("Failed to check is_new_user: {}", result.error());
    return false;
  }
  return *result;
}

}  // namespace app_state
