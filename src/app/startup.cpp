#include "app/startup.hpp"

#include <sys/utsname.h>

#include <chrono>
#include <cstdio>

#include <thread>

#include "base/edition.hpp"
#include "base/fs_util.hpp"
#include "base/logging.hpp"
#include "config/dir.hpp"
#include "rt/task.hpp"
#include "shell/app_context.hpp"
#include "shell/tray.hpp"
#include "shell/ui_utils.hpp"
#include "update/update_check.hpp"

using update_check::PendingUpdate;

namespace startup {

namespace {

// The card of a config.json that was not loaded.
constexpr std::string_view kConfigNotLoadedCard = "config-not-loaded";

const Result<std::filesystem::path>& config_dir(const Environment& env) { return env.config_dir; }

ShellSettings settings(const Context& ctx) { return ctx.parts.state.shell_settings(); }

// Asked by a step where it writes or deletes what the settings name, at that
// moment: the settings in memory are defaults while config.json cannot be
// read, and a sign-in or a proxy they lack may be in the file.
bool may_act_on_settings(State& state, std::string_view what) {
  if (settings_in_hand(state.settings_read())) return true;
  logging::warn("[Startup] {} left as it is: config.json was not read", what);
  return false;
}

bool may_act_on_settings(Context& ctx, std::string_view what) { return may_act_on_settings(ctx.parts.state, what); }

void warn_on_error(const Status& status, std::string_view message_prefix) {
  if (!status) logging::warn("{}{}", message_prefix, status.error());
}

std::string machine_arch() {
  struct utsname name {};
  if (uname(&name) == 0) return name.machine;
  return "unknown";
}

Status step_single_instance(Context& ctx) {
  auto role = ctx.shell.register_single_instance(
      [handler = ctx.env.on_second_instance](platform::Shell& shell, const std::vector<std::string>& args,
                                             const std::string& cwd) {
        if (handler) handler(shell, args, cwd);
      });
  if (!role) return fail(role.error());
  if (*role == platform::InstanceRole::Secondary) {
    // Our arguments went to the running process; this one ends here, and
    // the person who started it from a terminal learns why.
    const std::string said(edition::text("朗笺已在运行，本次启动已转交给它。",
                                         "Plinva is already running; this launch was handed over to it."));
    std::fputs((said + "\n").c_str(), stdout);
    std::fflush(stdout);
    if (ctx.env.secondary_instance != nullptr) *ctx.env.secondary_instance = true;
    ctx.stop = true;
    ctx.shell.exit(0);
  }
  return {};
}

// One program per data folder: two writing the same history and settings at
// once lose each other's records. A launch that reached no running program
// but finds the folder taken ends here instead of running beside it.
Status step_data_folder_lock(Context& ctx) {
  auto dir = config_dir(ctx.env);
  if (!dir) return {};
  if (auto made = fs_util::create_private_dir(*dir); !made) return {};  // the later steps say what is wrong
  auto lock = fs_util::try_lock_file(*dir / kDataFolderLockFile);
  if (!lock) {
    logging::warn("[Single Instance] Running without the data folder lock: {}", lock.error());
    return {};
  }
  if (!*lock) {
    std::string message = fmt::format(fmt::runtime(kDataFolderTaken), edition::kProductName, dir->string());
    logging::error("[Single Instance] {}", message);
    std::fprintf(stderr, "%s\n", message.c_str());
    if (ctx.env.secondary_instance != nullptr) *ctx.env.secondary_instance = true;
    ctx.stop = true;
    ctx.shell.exit(1);
    return {};
  }
  *ctx.env.data_folder_lock = std::move(**lock);
  return {};
}

Status step_app_handle(Context& ctx) {
  if (!ctx.env.app_handle->set(&ctx.shell)) return fail("Failed to set app handle: it was already set");
  return {};
}

Status step_repairs(Context& ctx) {
  auto dir = config_dir(ctx.env);
  if (!dir) return {};
  Repairs& r = ctx.parts.repairs;
  warn_on_error(r.reconcile_stale_learning_runs(*dir), "[TotalRecall] Startup cleanup of stale learning runs failed: ");
  warn_on_error(r.reconcile_stale_voice_assistant_records(),
                "[Transcription] Startup cleanup of stale input-assistant records failed: ");
  warn_on_error(r.reconcile_stale_voice_input_records(),
                "[Transcription] Startup cleanup of stale voice-input records failed: ");
  warn_on_error(r.reconcile_transcription_outputs(), "[Transcription] Startup cleanup of output history failed: ");
  warn_on_error(r.remove_leftovers(*dir), "[Startup] Cleanup of leftover files failed: ");
  return {};
}

Status step_observer_loop(Context& ctx) {
  ctx.parts.background.start_observer_loop(ctx.shell);
  return {};
}

Status step_auto_learning_loop(Context& ctx) {
  ctx.parts.background.start_auto_learning_loop(ctx.shell);
  return {};
}

Status step_migrations(Context& ctx) {
  ctx.parts.migrations.run_skills_migration();
  ctx.parts.migrations.run_memory_migration();
  return {};
}

Status step_app_state(Context& ctx) {
  if (auto created = ctx.parts.state.create_app_state(); !created) {
    return fail("Failed to initialize app state: " + created.error());
  }
  const auto& dir = config_dir(ctx.env);
  if (!dir) return {};
  if (auto hardened = config::harden_config_permissions(*dir); !hardened) {
    logging::warn("[Config] Failed to harden existing config permissions: {}", hardened.error());
  }
  ConfigLoader* loader = ctx.parts.state.config_loader();
  if (loader == nullptr) return {};
  if (auto refused = load_configuration(*dir, *loader)) {
    // Running on the defaults, the user's hotkey included, must not pass
    // unnoticed: a card says so, and why, once the windows are up.
    ctx.shell.after_ready([&shell = ctx.shell, detail = std::move(*refused)] {
      shell.runtime().post("config-card", [&shell, detail] {
        if (auto shown = ui_utils::show_notification_window(shell, kConfigNotLoadedCard, detail); !shown) {
          logging::warn("[Config] Failed to show the settings-not-loaded card: {}", shown.error());
        }
      });
    });
  }
  return {};
}

Status step_banner(Context& ctx) {
  ShellSettings s = settings(ctx);
  logging::info("[App] {} v{} | linux {} | mic={}", edition::kProductName, PLINVA_VERSION, machine_arch(),
                s.audio_device.value_or("system"));
  return {};
}

// The sign-in a previous run left, with the secret store's answer in hand:
// the token to link the identity with when the session was restored.
std::optional<std::string> recover_session(const Parts& parts) {
  SessionRecovery& s = parts.session;
  // The settings may have become unreadable while the store was asked.
  if (!may_act_on_settings(parts.state, "The sign-in")) return std::nullopt;
  // A secret store that did not answer (not started yet, locked, its bus
  // away) says nothing of the token: taken as "none", the snapshot would be
  // cleared as stale, and the token, orphaned, deleted at the next start.
  auto looked_up = s.retrieve_token();
  if (!looked_up) {
    logging::warn("[Auth] The sign-in left as it is: the secret store did not answer");
    return std::nullopt;
  }
  std::optional<std::string> token = std::move(*looked_up);
  AuthSnapshot snapshot = s.auth_snapshot();
  auto clear = [&] {
    if (!may_act_on_settings(parts.state, "The auth snapshot")) return false;
    s.clear_stale_auth();
    return true;
  };
  auto remove_token = [&] {
    if (!may_act_on_settings(parts.state, "The keychain token")) return false;
    s.delete_token();
    return true;
  };
  switch (plan_session_recovery(snapshot, token.has_value())) {
    case SessionPlan::Nothing:
      break;
    case SessionPlan::DeleteOrphanToken:
      if (remove_token()) logging::info("[Auth] Deleted orphan keychain token");
      break;
    case SessionPlan::ClearStaleSnapshot:
      if (clear()) logging::info("[Auth] Cleared stale auth snapshot during startup");
      break;
    case SessionPlan::ClearIncompleteAndToken:
      if (remove_token() && clear()) logging::info("[Auth] Cleared incomplete auth snapshot and orphan keychain token");
      break;
    case SessionPlan::Restore:
      s.restore_session(*token);
      logging::info("[Auth] Session restored from keychain");
      return token;
  }
  return std::nullopt;
}

// Looks for the secret store's answer every kSecretStorePoll on the
// runtime's clock until `deadline`; then the sign-in is left as it is, for
// the next start to try again.
void await_secret_store(platform::Shell& shell, Parts parts, rt::TimePoint deadline) {
  shell.runtime().post_after("sign-in-recovery", kSecretStorePoll, [&shell, parts, deadline] {
    if (parts.session.token_answered()) {
      std::optional<std::string> token = recover_session(parts);
      parts.session.set_waiting(false);
      if (token) parts.session.spawn_identity_link(shell, std::move(*token));
      return;
    }
    if (shell.runtime().clock().now() >= deadline) {
      parts.session.set_waiting(false);
      logging::warn("[Auth] The sign-in left as it is: the secret store did not answer within {} s",
                    kSecretStoreBound.count());
      return;
    }
    await_secret_store(shell, parts, deadline);
  });
}

Status step_session(Context& ctx) {
  SessionRecovery& s = ctx.parts.session;
  // The snapshot of defaults has no sign-in: read as the file's, it would
  // make the user's token an orphan. Nothing is restored either: the account
  // service the token goes to is named in the file.
  if (!may_act_on_settings(ctx, "The sign-in")) return {};
  if (s.token_answered()) {
    ctx.restored_token = recover_session(ctx.parts);
    return {};
  }
  // A keyring that does not answer must not hold the window and the hotkey:
  // the sign-in follows beside them, and the Account page says it waits.
  logging::info("[Auth] The secret store has not answered yet; the sign-in follows once it does");
  s.set_waiting(true);
  await_secret_store(ctx.shell, ctx.parts, ctx.shell.runtime().clock().now() + kSecretStoreBound);
  return {};
}

Status step_warmup_snapshot(Context& ctx) {
  ctx.parts.background.snapshot_for_warmup();
  return {};
}

Status step_proxy_repair(Context& ctx) {
  if (auto applied = ctx.parts.state.apply_proxy_settings(); !applied) {
    logging::warn("[HTTP] Invalid startup proxy config; reset to auto mode: {}", applied.error());
    if (may_act_on_settings(ctx, "The proxy setting")) {
      warn_on_error(ctx.parts.state.reset_proxy_settings(), "[HTTP] Failed to save repaired proxy config: ");
    }
  }
  return {};
}

Status step_manage_app_state(Context& ctx) {
  ctx.parts.state.manage_app_state(ctx.shell);
  return {};
}

Status step_pending_update(Context& ctx) {
  ctx.shell.manage(std::make_shared<PendingUpdate>());
  return {};
}

Status step_identity_link(Context& ctx) {
  if (ctx.restored_token) ctx.parts.session.spawn_identity_link(ctx.shell, *ctx.restored_token);
  return {};
}

Status step_url_scheme(Context& ctx) {
  ctx.parts.session.register_url_scheme(ctx.shell);
  return {};
}

Status step_memory_maintenance(Context& ctx) {
  if (auto started = ctx.parts.background.start_memory_maintenance(ctx.shell); !started) {
    return fail("failed to spawn thread: " + started.error());
  }
  return {};
}

Status step_topology_watcher(Context& ctx) {
  if (auto started = ctx.parts.background.spawn_topology_watcher(ctx.shell); !started) {
    logging::warn("[Audio] Failed to spawn auto-topology-watcher: {}", started.error());
  }
  return {};
}

Status step_theme(Context& ctx) {
  auto main = ctx.shell.get_window(app_context::kMainWindow);
  if (!main) return {};
  std::string theme = settings(ctx).theme.value_or("");
  // The toolkit restyles every widget when the theme changes, which costs
  // tens of milliseconds; nothing shows the main window before ready, and
  // whatever asks to show it comes after this.
  ctx.shell.after_ready([main, theme] {
    auto dark = ui_utils::apply_window_theme(*main, theme);
    logging::debug("[Setup] Applied startup theme '{}', is_dark={}", theme, dark.value_or(false));
  });
  return {};
}

Status step_hud_windows(Context& ctx) {
  ui_utils::prepare_hud_windows(ctx.shell);
  return {};
}

Status step_keyboard_monitor(Context& ctx) {
  bool silent = launched_from_autostart(ctx.env.args) && settings(ctx).silent_start == true;
  if (!silent) {
    logging::debug("[Keyboard] Delaying monitor start until frontend initialization");
    return {};
  }
  if (auto started = ctx.parts.monitors.start_keyboard_monitoring(ctx.shell); started) {
    logging::info("[Keyboard] Started during silent autostart");
  } else {
    logging::warn("[Keyboard] Failed to start during silent autostart; frontend will retry later: {}",
                  started.error());
  }
  return {};
}

Status step_mouse_monitor(Context& ctx) {
  std::optional<MouseMonitorState> desired = ctx.parts.monitors.desired_mouse_monitor_state();
  if (!desired) {
    logging::info("[Setup] Mouse trigger and Total Recall observation are not enabled");
    return {};
  }
  logging::debug("[Setup] Initializing mouse monitor (trigger_actions_enabled={})", desired->trigger_actions_enabled);
  ctx.parts.monitors.start_mouse_monitor(ctx.shell, *desired);
  return {};
}

Status step_tray(Context& ctx) {
  Monitors& monitors = ctx.parts.monitors;
  return tray::setup_tray(ctx.shell, [&monitors](platform::Shell& shell) { monitors.stop_keyboard_monitor(shell); });
}

Status step_device_monitor_note(Context&) {
  logging::debug("[Device Monitor] Device monitoring will start on-demand when device selector opens");
  return {};
}

Status step_model_warmup(Context& ctx) {
  ctx.parts.background.spawn_model_warmup(ctx.shell);
  return {};
}

}  // namespace

SessionPlan plan_session_recovery(const AuthSnapshot& snapshot, bool token_present) {
  if (!snapshot.present) return token_present ? SessionPlan::DeleteOrphanToken : SessionPlan::Nothing;
  if (!token_present) return SessionPlan::ClearStaleSnapshot;
  return snapshot.has_user ? SessionPlan::Restore : SessionPlan::ClearIncompleteAndToken;
}

bool AppHandleCell::set(platform::Shell* shell) {
  rt::MutexLock lock(mutex_);
  if (shell_ != nullptr) return false;
  shell_ = shell;
  return true;
}

platform::Shell* AppHandleCell::get() const {
  rt::MutexLock lock(mutex_);
  return shell_;
}

const std::vector<Step>& steps() {
  static const std::vector<Step> kSteps = {
      {"single_instance", step_single_instance},
      {"data_folder_lock", step_data_folder_lock},
      {"app_handle", step_app_handle},
      {"startup_repairs", step_repairs},
      {"observer_loop", step_observer_loop},
      {"auto_learning_loop", step_auto_learning_loop},
      {"migrations", step_migrations},
      {"app_state", step_app_state},
      {"banner", step_banner},
      {"session", step_session},
      {"warmup_snapshot", step_warmup_snapshot},
      {"proxy_repair", step_proxy_repair},
      {"manage_app_state", step_manage_app_state},
      {"pending_update", step_pending_update},
      {"identity_link", step_identity_link},
      {"url_scheme", step_url_scheme},
      {"memory_maintenance", step_memory_maintenance},
      {"topology_watcher", step_topology_watcher},
      {"theme", step_theme},
      {"hud_windows", step_hud_windows},
      {"keyboard_monitor", step_keyboard_monitor},
      {"mouse_monitor", step_mouse_monitor},
      {"tray", step_tray},
      {"device_monitor_note", step_device_monitor_note},
      {"model_warmup", step_model_warmup},
  };
  return kSteps;
}

Status setup_app(platform::Shell& shell, const Parts& parts, const Environment& env) {
  Context ctx{shell, parts, env, std::nullopt, false};
  for (const Step& step : steps()) {
    // Start-up time is measured from outside; this tells where it goes.
    auto began = std::chrono::steady_clock::now();
    auto done = step.run(ctx);
    logging::debug("[Startup] {} took {} ms", step.name,
                   std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
    if (!done) return done;
    if (ctx.stop) break;
  }
  return {};
}

bool launched_from_autostart(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), kAutostartArg) != args.end();
}

}  // namespace startup
