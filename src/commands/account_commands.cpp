#include "commands/account_commands.hpp"

#include <nlohmann/json.hpp>

#include "account/analytics.hpp"
#include "account/application_copy.hpp"
#include "account/membership_commands.hpp"
#include "account/onboarding_role.hpp"
#include "commands/body.hpp"
#include "commands/services.hpp"
#include "config/json_writer.hpp"
#include "config/record.hpp"
#include "config/store/app_state.hpp"

namespace account_commands {

namespace {

namespace mc = membership_commands;

template <class T>
Result<Answer> record(Result<T> result) {
  if (!result) return fail(result.error());
  return Answer::json_text(config::record::to_compact(*result));
}

const std::string& text(Call& call, std::string_view key) { return call.arg<std::string>(key); }

const account_settings::Account& account(Call& call) { return *call.services().account; }

// The service's answer also becomes the configuration's copy, which opens
// the feature in the pages and the recall observer.
Result<Answer> application(Call& call, mc::ApplicationFeature feature,
                           Result<mc::TotalRecallApplicationAccess> access) {
  if (access) mc::keep_application_copy(call.state(), feature, *access);
  return record(std::move(access));
}

}  // namespace

Result<Answer> fetch_user_profile(Call& call) { return record(mc::fetch_user_profile(account(call), call.state())); }
Result<Answer> fetch_membership(Call& call) { return record(mc::fetch_membership(account(call), call.state())); }
Result<Answer> fetch_usage(Call& call) { return record(mc::fetch_usage(account(call), call.state())); }
Result<Answer> fetch_feature_grants(Call& call) {
  return record(mc::fetch_feature_grants(account(call), call.state()));
}

Result<Answer> logout(Call& call) {
  mc::logout(account(call), call.state(), *call.services().tokens, call.app());
  return Answer::none();
}

Result<Answer> google_get_authorize_url(Call& call) {
  return record(mc::google_get_authorize_url(account(call), call.app(), *call.services().sign_ins));
}
Result<Answer> google_poll_login(Call& call) {
  return record(mc::google_poll_login(account(call), text(call, "state")));
}

Result<Answer> login_with_supabase_auth_code(Call& call) {
  return record(mc::login_with_supabase_auth_code(account(call), text(call, "code"), call.state(),
                                                  *call.services().tokens, *call.services().sign_ins, call.app()));
}

Result<Answer> login_with_supabase_callback(Call& call) {
  return record(mc::login_with_supabase_callback(account(call), text(call, "callbackUrl"), text(call, "expectedState"),
                                                 call.state(), *call.services().tokens, *call.services().sign_ins,
                                                 call.app()));
}

Result<Answer> get_current_deep_link_urls(Call& call) {
  COMMAND_TRY(urls, mc::get_current_deep_link_urls(call.app()));
  return Answer::json_text(nlohmann::json(*urls).dump());
}

Result<Answer> wechat_get_authorize_url(Call& call) { return record(mc::wechat_get_authorize_url(account(call))); }
Result<Answer> wechat_poll_login(Call& call) {
  return record(mc::wechat_poll_login(account(call), text(call, "state")));
}

Result<Answer> login_with_wechat_code(Call& call) {
  return record(
      mc::login_with_wechat_code(account(call), text(call, "code"), call.state(), *call.services().tokens, call.app()));
}

Result<Answer> get_total_recall_application_access(Call& call) {
  return application(call, mc::ApplicationFeature::TotalRecall,
                     mc::fetch_total_recall_application_access_internal(account(call), call.state()));
}
Result<Answer> submit_total_recall_application(Call& call) {
  return application(
      call, mc::ApplicationFeature::TotalRecall,
      mc::submit_total_recall_application_internal(account(call), call.state(), text(call, "contentMarkdown")));
}
Result<Answer> get_chat_application_access(Call& call) {
  return application(call, mc::ApplicationFeature::Chat,
                     mc::fetch_chat_application_access_internal(account(call), call.state()));
}
Result<Answer> submit_chat_application(Call& call) {
  return application(call, mc::ApplicationFeature::Chat,
                     mc::submit_chat_application_internal(account(call), call.state(), text(call, "contentMarkdown")));
}

Result<Answer> submit_onboarding_role(Call& call) {
  return commands::none_or(onboarding_role::submit_onboarding_role(
      account(call), text(call, "roleKey"), call.optional_arg<std::string>("roleDetail"),
      call.arg<std::uint32_t>("onboardingFlowVersion"), call.optional_arg<std::string>("systemLocale")));
}

Result<Answer> send_analytics_event(Call& call) {
  std::optional<nlohmann::json> extra;
  if (auto value = call.optional_arg<config::json::Node>("extra")) extra = config::json::to_library(*value);
  analytics::send_event(account(call), call.app(), text(call, "eventName"), std::move(extra));
  return Answer::none();
}

}  // namespace account_commands
