#include "update/update_check.hpp"

#include <fmt/core.h>

#include <cctype>
#include <nlohmann/json.hpp>

#include "base/build_info.hpp"
#include "base/logging.hpp"
#include "net/url.hpp"

namespace update_check {

namespace {

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// RFC 3339: date "T" time, optional fraction, "Z" or an offset.
bool is_rfc3339(std::string_view s) {
  if (s.size() < 20) return false;
  if (!digits(s.substr(0, 4)) || s[4] != '-' || !digits(s.substr(5, 2)) || s[7] != '-' || !digits(s.substr(8, 2)))
    return false;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
  if (!digits(s.substr(11, 2)) || s[13] != ':' || !digits(s.substr(14, 2)) || s[16] != ':' || !digits(s.substr(17, 2)))
    return false;
  int month = std::stoi(std::string(s.substr(5, 2))), day = std::stoi(std::string(s.substr(8, 2)));
  int hour = std::stoi(std::string(s.substr(11, 2))), minute = std::stoi(std::string(s.substr(14, 2)));
  int second = std::stoi(std::string(s.substr(17, 2)));
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
  std::string_view rest = s.substr(19);
  if (!rest.empty() && rest[0] == '.') {
    std::size_t n = 1;
    while (n < rest.size() && std::isdigit(static_cast<unsigned char>(rest[n]))) ++n;
    if (n == 1) return false;
    rest.remove_prefix(n);
  }
  if (rest == "Z" || rest == "z") return true;
  return rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && digits(rest.substr(1, 2)) && rest[3] == ':' &&
         digits(rest.substr(4, 2));
}

}  // namespace

std::string resolve_update_channel(bool beta_switch, std::string_view version) {
  if (beta_switch) return "beta";
  std::size_t dash = version.find('-');
  if (dash == std::string_view::npos) return "latest";
  std::string_view rest = version.substr(dash + 1);
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find_first_of(".-+", start);
    std::string_view piece = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (iequals_ascii(piece, "beta")) return "beta";
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return "latest";
}

std::optional<std::string> format_update_date_for_frontend(const std::optional<std::string>& date) {
  if (!date) return std::nullopt;
  if (!is_rfc3339(*date)) {
    logging::warn("[Updater] Failed to format update date: {}", *date);
    return std::nullopt;
  }
  std::string out = *date;
  out[10] = 'T';
  if (out.back() == 'z') out.back() = 'Z';
  return out;
}

UpdateCheckSettings default_update_check_settings() {
  return {std::string(build_info::update_download_base()), std::string(build_info::update_public_key()),
          PLINVA_VERSION};
}

Result<std::optional<UpdateInfo>> check_for_update(bool test_plan, PendingUpdate& pending,
                                                   const UpdateCheckSettings& settings) {
  std::string channel = resolve_update_channel(test_plan, settings.current_version);
  std::string feed = fmt::format("{}/{}/{}.json", settings.download_base, kUpdateTarget, channel);

  if (auto parsed = net::url::parse(feed, net::url::Schemes::Known); !parsed) {
    logging::warn("[Updater] Failed to parse update URL: {}", feed);
    return fail(std::string(kUpdateCheckFailed));
  }
  logging::info("[Updater] Checking for updates: channel={}, endpoint={}", channel, feed);

  updater::UpdaterBuilder builder({settings.pubkey, {}}, settings.current_version, settings.network);
  if (auto set = builder.endpoints({feed}); !set) {
    logging::warn("[Updater] Failed to build updater: {}", set.error());
    return fail(std::string(kUpdateCheckRetryLater));
  }
  if (auto set = builder.header("Referer", settings.download_base); !set) {
    logging::warn("[Updater] Failed to set request header: {}", set.error());
    return fail(std::string(kUpdateCheckRetryLater));
  }
  auto built = std::move(builder).build();
  if (!built) {
    logging::warn("[Updater] Failed to build updater: {}", built.error());
    return fail(std::string(kUpdateCheckRetryLater));
  }
  auto found = built->check();
  if (!found) {
    logging::warn("[Updater] Update check network error: {}", found.error());
    return fail(std::string(kUpdateCheckNetwork));
  }
  if (!*found) {
    logging::info("[Updater] Already on the latest version");
    std::lock_guard lock(pending.mutex);
    pending.release.reset();
    return std::optional<UpdateInfo>();
  }
  const updater::Release& release = **found;
  UpdateInfo info{release.version, format_update_date_for_frontend(release.date), release.body};
  logging::info("[Updater] New version found: {}", release.version);
  {
    std::lock_guard lock(pending.mutex);
    pending.release = release;
  }
  return std::optional<UpdateInfo>(std::move(info));
}

std::string update_info_json(const std::optional<UpdateInfo>& info) {
  if (!info) return "null";
  nlohmann::ordered_json j;
  j["version"] = info->version;
  j["date"] = info->date ? nlohmann::ordered_json(*info->date) : nlohmann::ordered_json();
  j["body"] = info->body ? nlohmann::ordered_json(*info->body) : nlohmann::ordered_json();
  return j.dump();
}

Status download_and_install_update(PendingUpdate& pending, const UpdateCheckSettings& settings,
                                   const updater::Installer& install, const updater::ChunkCallback& on_chunk) {
  // Taken out for the download, so that a check meanwhile can store a newer
  // release and a second install finds nothing to do.
  std::optional<updater::Release> release;
  {
    std::lock_guard lock(pending.mutex);
    release = std::exchange(pending.release, std::nullopt);
  }
  if (!release) return fail(std::string(kNoPendingUpdate));
  logging::info("[Updater] Starting update download: v{}", release->version);
  updater::UpdaterBuilder builder({settings.pubkey, {}}, settings.current_version, settings.network);
  std::string feed = fmt::format("{}/{}/latest.json", settings.download_base, kUpdateTarget);
  Status result = builder.endpoints({feed});
  if (result) {
    auto built = std::move(builder).build();
    result = built ? built->download_and_install(*release, install, on_chunk) : Status(fail(built.error()));
  }
  if (!result) {
    logging::warn("[Updater] Failed to download update: {}", result.error());
    std::lock_guard lock(pending.mutex);
    if (!pending.release) pending.release = std::move(release);
    return fail(std::string(kUpdateDownloadFailed));
  }
  logging::info("[Updater] Update downloaded and installed; waiting for restart");
  return {};
}

}  // namespace update_check
