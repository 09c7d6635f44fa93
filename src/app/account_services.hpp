#pragma once
// The account's parts of start-up and of the recording flow: the session
// restored from the secret store, a stale sign-in snapshot cleared, the
// identity link, the callback link's handler registered with the desktop;
// and the member gate, warm-ups and usage events the recording flow asks for.
#include <memory>

#include "app/running.hpp"
#include "app/startup.hpp"
#include "recording/recording_context.hpp"

namespace config {
struct AppState;
}
namespace net {
class Network;
}
namespace secure_storage {
class TokenStore;
}
namespace account_settings {
class Account;
struct Settings;
}  // namespace account_settings

namespace account_services {

// The program's account addresses: `settings`, with the account service's
// address read from the running state's configuration on every request.
std::shared_ptr<const account_settings::Account> program_account(std::weak_ptr<const app_services::Running> running,
                                                                 account_settings::Settings settings);

// The sign-in a previous run left in `tokens`, recovered at start-up on the
// state start-up makes; the account service's address is the state's
// configuration's.
class AccountStartup final : public startup::SessionRecovery {
 public:
  AccountStartup(std::shared_ptr<const app_services::Running> running,
                 std::shared_ptr<secure_storage::TokenStore> tokens,
                 std::shared_ptr<const account_settings::Account> account);

  Result<std::optional<std::string>> retrieve_token() override;
  bool token_answered() override;
  void set_waiting(bool waiting) override;
  startup::AuthSnapshot auth_snapshot() override;
  void delete_token() override;
  void clear_stale_auth() override;
  void restore_session(std::string token) override;
  void spawn_identity_link(platform::Shell& shell, std::string token) override;
  // Writing the desktop entry and refreshing the desktop's database of them
  // runs a program: it is done beside start-up, not in its way.
  void register_url_scheme(platform::Shell& shell) override;

 private:
  std::shared_ptr<const app_services::Running> running_;
  std::shared_ptr<secure_storage::TokenStore> tokens_;
  std::shared_ptr<const account_settings::Account> account_;
};

// The account and the correction service as the recording flow meets them:
// the member gate, the member and correction connection warm-ups, and usage
// events, announced to `shell`. Thread-safe.
class RecordingAccount final : public recording::Account {
 public:
  // The warm-ups and events go through `network`, to the addresses of `account`.
  RecordingAccount(platform::Shell* shell, std::shared_ptr<net::Network> network,
                   std::shared_ptr<const account_settings::Account> account)
      : shell_(shell), network_(std::move(network)), account_(std::move(account)) {}

  std::optional<std::string> member_model_notification_type_for_selected_provider(
      const std::optional<config::AuthState>& auth, std::optional<std::string> provider,
      std::optional<std::string> model) const override;
  void spawn_member_warmup(std::optional<std::string> session_token) const override;
  void spawn_ai_correction_warmup(std::string base_url, std::string provider) const override;
  void send_analytics_event(std::string_view event, std::string properties_json) const override;

 private:
  platform::Shell* shell_;
  std::shared_ptr<net::Network> network_;
  std::shared_ptr<const account_settings::Account> account_;
};

}  // namespace account_services
