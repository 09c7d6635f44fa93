#pragma once
// The account page's commands: thin bodies over the account client
// (`membership_commands`), the onboarding role report and the analytics
// events.
#include "base/result.hpp"
#include "commands/call.hpp"

namespace account_commands {

using commands::Answer;
using commands::Call;

Result<Answer> fetch_user_profile(Call& call);
Result<Answer> fetch_membership(Call& call);
Result<Answer> fetch_usage(Call& call);
Result<Answer> fetch_feature_grants(Call& call);
Result<Answer> logout(Call& call);

Result<Answer> google_get_authorize_url(Call& call);
Result<Answer> google_poll_login(Call& call);
Result<Answer> login_with_supabase_auth_code(Call& call);
Result<Answer> login_with_supabase_callback(Call& call);
Result<Answer> get_current_deep_link_urls(Call& call);

Result<Answer> wechat_get_authorize_url(Call& call);
Result<Answer> wechat_poll_login(Call& call);
Result<Answer> login_with_wechat_code(Call& call);

Result<Answer> get_total_recall_application_access(Call& call);
Result<Answer> submit_total_recall_application(Call& call);
Result<Answer> get_chat_application_access(Call& call);
Result<Answer> submit_chat_application(Call& call);

Result<Answer> submit_onboarding_role(Call& call);
Result<Answer> send_analytics_event(Call& call);

}  // namespace account_commands
