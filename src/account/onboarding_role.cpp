#include "account/onboarding_role.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <nlohmann/json.hpp>

#include "account/account_settings.hpp"
#include "account/membership_commands.hpp"
#include "account/membership_detail.hpp"
#include "base/unicode_text.hpp"
#include "net/http_errors.hpp"
#include "shell/app_state.hpp"

namespace onboarding_role {

namespace {

constexpr std::array<std::string_view, 9> kRoleKeys = {
    "developer", "product", "founder", "sales", "marketing_creator", "support", "recruiting", "consultant_freelancer",
    "other"};
constexpr std::string_view kOtherRole = "other";
constexpr auto kAttemptTimeout = std::chrono::seconds(10);

}  // namespace

std::string to_json(const OnboardingRolePayload& p) {
  auto optional = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  nlohmann::ordered_json body = {
      {"anonymous_user_id", p.anonymous_user_id},
      {"role_key", p.role_key},
      {"role_detail", optional(p.role_detail)},
      {"onboarding_flow_version", p.onboarding_flow_version},
      {"app_version", p.app_version},
      {"platform", p.platform},
      {"system_locale", optional(p.system_locale)},
  };
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::optional<std::string>> normalize_role_detail(std::string_view role_key,
                                                         const std::optional<std::string>& role_detail) {
  if (std::find(kRoleKeys.begin(), kRoleKeys.end(), role_key) == kRoleKeys.end()) return fail("invalid role key");
  if (role_key != kOtherRole) return std::optional<std::string>();
  std::string detail = role_detail.value_or("");
  std::string_view trimmed = unicode_text::trim(detail);
  if (trimmed.empty()) return fail("role detail is required");
  if (unicode_text::decode_utf8(trimmed).size() > kMaxRoleDetailChars) return fail("role detail is too long");
  return std::optional<std::string>(std::string(trimmed));
}

net::HttpResult send_role_request(const std::string& url, const OnboardingRolePayload& payload) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = to_json(payload);
  request.timeout = kAttemptTimeout;
  return net::get_quenlark_api_http_client().send(request);
}

Status submit_onboarding_role(const account_settings::Account& account, std::string_view role_key,
                              const std::optional<std::string>& role_detail, std::uint32_t onboarding_flow_version,
                              const std::optional<std::string>& system_locale) {
  auto detail = normalize_role_detail(role_key, role_detail);
  if (!detail) return fail(detail.error());
  auto user_id = app_state::get_or_create_user_id();
  if (!user_id) return fail("missing anonymous user id");
  std::string url = account.url_for(kRolePath);
  OnboardingRolePayload payload{*user_id,
                                std::string(role_key),
                                std::move(*detail),
                                onboarding_flow_version,
                                PLINVA_VERSION,
                                std::string(membership_commands::kPlatform),
                                system_locale};
  auto sent = membership_commands::detail::send_with_retry("OnboardingRole",
                                                           [&] { return send_role_request(url, payload); });
  const auto& result = sent.result;
  if (!result) return fail(net::simplify_network_error(result.error()));
  if (result->status < 200 || result->status >= 300) {
    return fail(fmt::format("HTTP {}", net::status_line(result->status)));
  }
  return {};
}

}  // namespace onboarding_role
