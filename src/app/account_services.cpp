#include "app/account_services.hpp"

#include <fmt/core.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "account/account_settings.hpp"
#include "account/analytics.hpp"
#include "account/member_gates.hpp"
#include "account/membership_commands.hpp"
#include "account/secure_storage.hpp"
#include "account/url_scheme.hpp"
#include "base/build_info.hpp"
#include "base/edition.hpp"
#include "base/json_input.hpp"
#include "base/logging.hpp"
#include "base/process_runner.hpp"
#include "config/store/app_state.hpp"
#include "config/store/transactions.hpp"
#include "net/http_client.hpp"
#include "rt/task.hpp"


namespace account_services {

namespace {

constexpr std::string_view kAuditClearStaleAuth = "startup.clear_stale_auth";

std::optional<std::string> own_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path.string();
}

}  // namespace

std::shared_ptr<const account_settings::Account> program_account(std::weak_ptr<const app_services::Running> running,
                                                                 account_settings::Settings settings) {
  // The user's own account-service address, read afresh for every request.
  auto address = [weak = std::move(running)]() -> std::optional<std::string> {
    auto running = weak.lock();
    auto s = running ? running->state() : nullptr;
    if (s == nullptr) return std::nullopt;
    return s->config->with([](const config::AppConfig& c) { return c.account_service_url; });
  };
  return std::make_shared<const account_settings::Account>(std::move(settings), std::move(address));
}

AccountStartup::AccountStartup(std::shared_ptr<const app_services::Running> running,
                               std::shared_ptr<secure_storage::TokenStore> tokens,
                               std::shared_ptr<const account_settings::Account> account)
    : running_(std::move(running)), tokens_(std::move(tokens)), account_(std::move(account)) {}

Result<std::optional<std::string>> AccountStartup::retrieve_token() { return tokens_->look_up_token(); }

bool AccountStartup::token_answered() { return tokens_->lookup_answered(); }

void AccountStartup::set_waiting(bool waiting) {
  if (auto s = running_->state(); s && s->sign_in_waiting) s->sign_in_waiting->store(waiting);
}

void AccountStartup::delete_token() { tokens_->delete_token(); }

startup::AuthSnapshot AccountStartup::auth_snapshot() {
  auto s = running_->state();
  if (s == nullptr) return startup::AuthSnapshot{};
  return s->config->with([](const config::AppConfig& c) {
    return startup::AuthSnapshot{c.auth.has_value(), c.auth && c.auth->user.has_value()};
  });
}

void AccountStartup::clear_stale_auth() {
  auto s = running_->state();
  if (s == nullptr) return;
  auto cleared = config::update_config_transaction(*s, kAuditClearStaleAuth, [](config::AppConfig& c) {
    c.auth.reset();
    return Status{};
  });
  if (!cleared) logging::warn("[Auth] Failed to clear stale auth snapshot: {}", cleared.error());
}

void AccountStartup::restore_session(std::string token) {
  if (auto s = running_->state()) s->session_token->set(std::move(token));
}

void AccountStartup::spawn_identity_link(platform::Shell& shell, std::string token) {
  membership_commands::spawn_identity_link(*account_, &shell, std::move(token),
                                           std::string(membership_commands::kSourceStartup));
}

// Writing the desktop entry and refreshing the desktop's database of them
// runs a program: it is done beside start-up, not in its way.
void AccountStartup::register_url_scheme(platform::Shell& shell) {
  shell.runtime().post("url-scheme", [] {
    auto dir = url_scheme::user_applications_dir();
    auto exe = own_executable();
    if (!dir || !exe) {
      logging::warn("[DeepLink] Sign-in links cannot be registered: no applications folder or program path");
      return;
    }
    process_runner::SystemRunner runner;
    auto registered = url_scheme::register_scheme_handler(*dir, build_info::bundle_identifier(), *exe,
                                                          edition::kProductName, runner);
    if (!registered) {
      logging::warn("[DeepLink] Failed to register the sign-in link handler: {}", registered.error());
    } else if (*registered) {
      logging::info("[DeepLink] Registered the handler of {} links", build_info::bundle_identifier());
    }
  });
}

std::optional<std::string> RecordingAccount::member_model_notification_type_for_selected_provider(
    const std::optional<config::AuthState>& auth, std::optional<std::string> provider,
    std::optional<std::string> model) const {
  return member_gates::member_model_notification_type_for_selected_provider(auth, provider, model);
}

// The warm-ups are not awaited: jobs of the shell's runtime, which ends them
// before the shell goes. Without a shell there is nothing to warm up for.
void RecordingAccount::spawn_member_warmup(std::optional<std::string> token) const {
  if (shell_ == nullptr) return;
  shell_->runtime().post("member-warmup", [network = network_, account = account_, token = std::move(token)] {
    membership_commands::prewarm_member_auth_connection(*network, *account, token);
  });
}

void RecordingAccount::spawn_ai_correction_warmup(std::string base_url, std::string provider) const {
  if (shell_ == nullptr) return;
  shell_->runtime().post("ai-warmup", [network = network_, url = std::move(base_url), provider = std::move(provider)] {
    network->warmup_connection(url, provider);
  });
}

void RecordingAccount::send_analytics_event(std::string_view event, std::string properties_json) const {
  auto properties = json_input::parse(properties_json, json_input::kPageMessage);
  analytics::send_event(*account_, shell_, event,
                        properties ? std::optional<nlohmann::json>(std::move(*properties)) : std::nullopt);
}

}  // namespace account_services
