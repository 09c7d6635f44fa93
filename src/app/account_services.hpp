#pragma once
// The account's parts of start-up and of the recording flow: the session
// restored from the secret store, a stale sign-in snapshot cleared, the
// identity link, the callback link's handler registered with the desktop;
// and the member gate, warm-up and usage events the recording flow asks for.
#include <functional>
#include <memory>

#include "app/startup.hpp"
#include "recording/recording_context.hpp"

namespace config {
struct AppState;
}

namespace account_services {

// Sets the session steps of `services` (retrieve_token, auth_snapshot,
// delete_token, clear_stale_auth, restore_session, spawn_identity_link) and
// register_url_scheme. `state` answers the managed state once it exists.
void add_to(startup::Services& services, std::function<std::shared_ptr<config::AppState>()> state);

// Sets member_model_notification_type_for_selected_provider,
// spawn_member_warmup and send_analytics_event of `services`; `shell` is the
// application the usage events are announced to.
void add_to(recording::RecordingServices& services, platform::Shell* shell);

}  // namespace account_services
