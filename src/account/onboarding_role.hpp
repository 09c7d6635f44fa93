#pragma once
// The role the user chose during onboarding, reported to the account service
// under the install's anonymous id; no sign-in, no session token.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "net/http_client.hpp"

namespace account_settings {
class Account;
}

namespace onboarding_role {

inline constexpr std::string_view kRolePath = "/v1/onboarding/role";
inline constexpr std::size_t kMaxRoleDetailChars = 160;

// The body of the report, written with every key in this order.
struct OnboardingRolePayload {
  std::string anonymous_user_id;
  std::string role_key;
  std::optional<std::string> role_detail;
  std::uint32_t onboarding_flow_version = 0;
  std::string app_version;
  std::string platform;
  std::optional<std::string> system_locale;
};
// Compact JSON, nulls written.
std::string to_json(const OnboardingRolePayload& payload);

// The detail to send: the trimmed detail for "other" (required, at most 160
// characters), none for every other known role; "invalid role key" for an
// unknown one.
Result<std::optional<std::string>> normalize_role_detail(std::string_view role_key,
                                                         const std::optional<std::string>& role_detail);

// One POST of the payload through the shared client, 10 s per attempt.
net::HttpResult send_role_request(const std::string& url, const OnboardingRolePayload& payload);

// The command body: nothing when the service took the report, else the text.
Status submit_onboarding_role(const account_settings::Account& account, std::string_view role_key,
                              const std::optional<std::string>& role_detail, std::uint32_t onboarding_flow_version,
                              const std::optional<std::string>& system_locale);

}  // namespace onboarding_role
