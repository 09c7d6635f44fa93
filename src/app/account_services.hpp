#pragma once
// The account's parts of start-up and of the recording flow: the session
// restored from the secret store, a stale sign-in snapshot cleared, the
// identity link, the callback link's handler registered with the desktop;
// and the member gate, warm-up and usage events the recording flow asks for.
#include <memory>

#include "app/running.hpp"
#include "app/startup.hpp"
#include "recording/recording_context.hpp"

namespace config {
struct AppState;
}

namespace account_services {

// The sign-in a previous run left, recovered at start-up on the state start-up
// makes; the account service's address is the state's configuration's.
class AccountStartup final : public startup::SessionRecovery {
 public:
  explicit AccountStartup(std::shared_ptr<const app_services::Running> running);

  std::optional<std::string> retrieve_token() override;
  startup::AuthSnapshot auth_snapshot() override;
  void delete_token() override;
  void clear_stale_auth() override;
  void restore_session(std::string token) override;
  void spawn_identity_link(platform::Shell& shell, std::string token) override;
  // Writing the desktop entry and refreshing the desktop's database of them
  // runs a program: it is done beside start-up, not in its way.
  void register_url_scheme() override;

 private:
  std::shared_ptr<const app_services::Running> running_;
};

// Sets member_model_notification_type_for_selected_provider,
// spawn_member_warmup and send_analytics_event of `services`; `shell` is the
// application the usage events are announced to.
void add_to(recording::RecordingServices& services, platform::Shell* shell);

}  // namespace account_services
