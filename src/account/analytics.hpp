#pragma once
// Usage events for the maker's analytics service: one signed POST per event,
// sent by a task of its own, its outcome announced to the windows as
// "analytics-success" or "analytics-failed". Events name the install by its
// anonymous user id, never by the signed-in account.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace net {
class Network;
}
namespace platform {
class Shell;
}
namespace account_settings {
class Account;
}

namespace analytics {

inline constexpr std::string_view kSuccessEvent = "analytics-success";
inline constexpr std::string_view kFailedEvent = "analytics-failed";
inline constexpr std::string_view kMissingUserId = "missing_user_id";
inline constexpr std::string_view kEventsPath = "/events";
// What the service is told the system is.
inline constexpr std::string_view kOsName = "Linux";

// Starts the sending task and returns; without an anonymous user id nothing
// is sent and the windows hear "analytics-failed". Never fails.
void send_event(const account_settings::Account& account, platform::Shell* app, std::string_view event_name,
                std::optional<nlohmann::json> extra);

// The task's body: builds, signs and sends the event through a client of
// `network` (its roots and clock) on the desktop's proxy settings, and reports
// the outcome.
void send_event_internal(const net::Network& network, const account_settings::Account& account, platform::Shell* app,
                         std::string event_name, std::string user_id, std::string app_version,
                         std::optional<nlohmann::json> extra);

// The processor's brand from /proc/cpuinfo; "Intel" when it cannot be read.
std::string get_cpu_brand();
// The brand of a /proc/cpuinfo text: its first "model name" (else
// "Hardware" or "cpu model") line's value, trimmed; empty when none.
std::string cpu_brand_from_cpuinfo(std::string_view cpuinfo);
// The user's locale from LC_ALL, LC_MESSAGES or LANG ("en_US.UTF-8" is
// "en-US"); "unknown" when none names one.
std::string get_system_locale();
// The first set of the three, without encoding and modifier, "_" as "-";
// "unknown" for none, "C" or "POSIX".
std::string locale_from_environment(const char* lc_all, const char* lc_messages, const char* lang);
// RFC 3339 in UTC with milliseconds and "Z" (2025-01-31T08:15:30.123Z).
std::string rfc3339_utc_millis(std::int64_t unix_millis);
// HMAC-SHA256 over the timestamp text followed by the body text, keyed with
// the analytics signing key, as 64 lower-case hexadecimal digits.
std::string generate_signature(const account_settings::Account& account, std::string_view timestamp,
                               std::string_view body);

}  // namespace analytics
