#include "config/store/writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs_util.hpp"
#include "base/localized.hpp"
#include "base/logging.hpp"
#include "base/random_id.hpp"
#include "config/asr_catalog.hpp"
#include "config/dir.hpp"

using localized::format_localized;

namespace config {

namespace {

std::string random_name_part() { return random_id::alphanumeric(6); }

Status write_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

struct AuditItem {
  const char* change;
  std::string ConfigSummary::*text = nullptr;
  bool ConfigSummary::*flag = nullptr;
};

// Summary items compared by the audit, in the order their changes are listed.
const AuditItem kAuditItems[] = {
    {"asr.provider", &ConfigSummary::asr, nullptr},
    {"asr.enabled", &ConfigSummary::asr_enabled, nullptr},
    {"asr.credential", nullptr, &ConfigSummary::asr_cred},
    {"correction.provider", &ConfigSummary::correction, nullptr},
    {"correction.credential", nullptr, &ConfigSummary::correction_cred},
    {"assistant.provider", &ConfigSummary::assistant, nullptr},
    {"assistant.model", nullptr, &ConfigSummary::assistant_model_set},
    {"assistant.credential", nullptr, &ConfigSummary::assistant_cred},
    {"auth.tier", &ConfigSummary::tier, nullptr},
    {"member_backup", nullptr, &ConfigSummary::member_backup},
    {"audio.mode", &ConfigSummary::audio, nullptr},
    {"hotkey.mode", &ConfigSummary::hotkey_mode, nullptr},
};

bool slots_unconfigured(const ConfigSummary& s) {
  return asr_catalog::local_model(s.asr) != asr_catalog::LocalModel::None && s.correction == "none" &&
         s.assistant == "none";
}

}  // namespace

Status write_config_to_disk(const AppConfig& config) {
  auto dir = get_config_dir();
  if (!dir) return fail(dir.error());
  std::string data = record::to_pretty(config);
  std::filesystem::path target = *dir / "config.json";
  // A config.json that is a link (settings kept in another folder) stays a
  // link: the file it names is replaced, atomically in that file's folder.
  std::error_code ec;
  if (std::filesystem::is_symlink(target, ec)) {
    auto named = std::filesystem::canonical(target, ec);
    if (ec) return fail("Failed to replace config file atomically: the link leads to a file that is not there");
    target = std::move(named);
  }
  std::filesystem::path parent = target.parent_path();
  if (parent.empty()) return fail("Config path has no parent directory");

  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = parent / (".config." + random_name_part() + ".tmp");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail(fmt::format("Failed to create temporary config file: {}", std::strerror(errno)));
  auto abandon = [&](std::string message) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(message));
  };
  // The umask may have narrowed the mode; owner-only is what counts.
  if (::fchmod(fd, 0600) != 0) {
    return abandon(fmt::format("Failed to create temporary config file: {}", std::strerror(errno)));
  }
  if (auto w = write_fd(fd, data); !w) {
    return abandon(fmt::format("Failed to write temporary config file: {}", w.error()));
  }
  if (::fsync(fd) != 0) return abandon(fmt::format("Failed to sync temporary config file: {}", std::strerror(errno)));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return abandon(fmt::format("Failed to replace config file atomically: {}", std::strerror(errno)));
  }
  ::close(fd);
  // Without this the rename itself may not survive a crash.
  if (auto synced = fs_util::sync_dir(parent); !synced) {
    logging::warn("[Config] Failed to sync config directory: {}", synced.error());
  }
  return {};
}

std::vector<std::string> collect_changed_fields(const CredentialFields& previous, const CredentialFields& next) {
  std::vector<std::string> removed;
  for (const auto& [path, had] : previous) {
    if (!had) continue;
    auto it = next.find(path);
    if (it == next.end() || !it->second) removed.push_back(path);
  }
  return removed;
}

Status write_config_to_disk_with_audit(ConfigFile& file, std::string_view source,
                                       const std::optional<AppConfig>& previous, const AppConfig& config) {
  ConfigFileReadState state = file.read_state();
  if (state.kind == ConfigFileReadState::Kind::Invalid) {
    logging::warn("[ConfigFile] source={} file=config.json action=write_blocked reason={}",
                  sanitize_config_event_token(source), state.reason);
    return fail(format_localized("配置文件异常，已阻止覆盖现有配置: {}",
                                 "Configuration file is invalid, blocked overwrite of existing settings: {}",
                                 state.told.empty() ? state.reason : state.told));
  }
  if (auto written = write_config_to_disk(config); !written) return written;
  file.record_read_ok();
  std::string tag = sanitize_config_event_token(source);

  std::vector<std::string> changes;
  std::vector<std::string> risks;
  if (!previous) {
    changes.emplace_back("created");
  } else {
    ConfigSummary before = summarize_config(*previous);
    ConfigSummary after = summarize_config(config);
    for (const auto& item : kAuditItems) {
      bool differs = item.text != nullptr ? before.*item.text != after.*item.text : before.*item.flag != after.*item.flag;
      if (differs) changes.emplace_back(item.change);
    }
    auto removed = collect_changed_fields(collect_credential_fields(*previous, false),
                                          collect_credential_fields(config, false));
    if (!removed.empty()) risks.push_back(fmt::format("credential_removed fields={}", fmt::join(removed, ",")));
    if (slots_unconfigured(after) && !slots_unconfigured(before)) risks.emplace_back("model_slots_unconfigured");
  }
  if (changes.empty() && risks.empty()) return {};
  std::string changes_text = changes.empty() ? std::string("none") : fmt::format("{}", fmt::join(changes, ","));
  logging::info("[ConfigAudit] source={} outcome=success changes={} {}", tag, changes_text,
                format_config_summary(config));
  for (const auto& risk : risks) logging::warn("[ConfigAudit] source={} risk={}", tag, risk);
  return {};
}

}  // namespace config
