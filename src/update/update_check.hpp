#pragma once
// The "check_for_update" and "download_and_install_update" commands: choose
// the channel and feed, ask the updater, keep a found release for installing.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/edition.hpp"
#include "base/result.hpp"
#include "update/updater.hpp"

namespace update_check {

// The release found by the last successful check. Managed state of the shell.
struct PendingUpdate {
  std::mutex mutex;
  std::optional<updater::Release> release;
};

// What the front end learns about a release.
struct UpdateInfo {
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;
};

// "beta" when the switch is on or the version's pre-release part names beta.
std::string resolve_update_channel(bool beta_switch, std::string_view version);
// RFC 3339 text, or nothing (logged) when absent or unreadable.
std::optional<std::string> format_update_date_for_frontend(const std::optional<std::string>& date);

inline constexpr std::string_view kUpdateTarget = "linux";

struct UpdateCheckSettings {
  std::string download_base;  // origin of the download server
  std::string pubkey;
  std::string current_version;
  // Where the check and the download go; none: the process's network.
  std::shared_ptr<net::Network> network;
};
// The build's own settings.
UpdateCheckSettings default_update_check_settings();

inline constexpr std::string_view kUpdateCheckFailed = edition::text("检查更新失败", "Failed to check for updates");
inline constexpr std::string_view kUpdateCheckRetryLater =
    edition::text("检查更新失败，请稍后重试", "Failed to check for updates. Please try again later");
inline constexpr std::string_view kUpdateCheckNetwork =
    edition::text("检查更新失败，请检查网络后重试", "Failed to check for updates. Check your network and try again");

Result<std::optional<UpdateInfo>> check_for_update(bool test_plan, PendingUpdate& pending,
                                                   const UpdateCheckSettings& settings);
// null or {"version","date","body"} (absent values as null).
std::string update_info_json(const std::optional<UpdateInfo>& info);

inline constexpr std::string_view kNoPendingUpdate = edition::text("没有待安装的更新", "No pending update to install");
inline constexpr std::string_view kUpdateDownloadFailed =
    edition::text("下载更新失败，请检查网络后重试", "Failed to download the update. Check your network and try again");

// Installs the release stored by the last check: takes it out of `pending`,
// downloads it (reporting every piece to `on_chunk`), verifies and installs it.
// A failure puts it back, unless a newer check stored another meanwhile, and
// answers kUpdateDownloadFailed (the detail goes to the log).
Status download_and_install_update(PendingUpdate& pending, const UpdateCheckSettings& settings,
                                   const updater::Installer& install, const updater::ChunkCallback& on_chunk = {});

}  // namespace update_check
