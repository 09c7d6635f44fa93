#pragma once
// The account's parts of start-up and of the recording flow: the session
// restored from the secret store, a stale sign-in snapshot cleared, the
// identity link, the callback link's handler registered with the desktop;
// and the member gate, warm-ups and usage events the recording flow asks for.
#include <functional>
#include <memory>

#include "app/startup.hpp"
#include "recording/recording_context.hpp"

namespace config {
struct AppState;
}
namespace secure_storage {
class TokenStore;
}

namespace account_services {

// Sets the session steps of `services` (retrieve_token, auth_snapshot,
// delete_token, clear_stale_auth, restore_session, spawn_identity_link) and
// register_url_scheme. `state` answers the managed state once it exists.
// `tokens` is where the session token lives between runs.
void add_to(startup::Services& services, std::function<std::shared_ptr<config::AppState>()> state,
            std::shared_ptr<secure_storage::TokenStore> tokens);

// The account and the correction service as the recording flow meets them:
// the member gate, the member and correction connection warm-ups, and usage
// events, announced to `shell`. Thread-safe.
class RecordingAccount final : public recording::Account {
 public:
  explicit RecordingAccount(platform::Shell* shell) : shell_(shell) {}

  std::optional<std::string> member_model_notification_type_for_selected_provider(
      const std::optional<config::AuthState>& auth, std::optional<std::string> provider,
      std::optional<std::string> model) const override;
  void spawn_member_warmup(std::optional<std::string> session_token) const override;
  void spawn_ai_correction_warmup(std::string base_url, std::string provider) const override;
  void send_analytics_event(std::string_view event, std::string properties_json) const override;

 private:
  platform::Shell* shell_;
};

}  // namespace account_services
