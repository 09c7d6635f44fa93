#include "app/lib.hpp"

#include <sys/stat.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "account/membership_commands.hpp"
#include "base/build_info.hpp"
#include "base/fs_util.hpp"
#include "base/json_input.hpp"
#include "base/logging.hpp"
#include "config/app_config.hpp"
#include "config/dir.hpp"
#include "shell/app_context.hpp"
#include "shell/tray.hpp"

namespace lib {

namespace {

constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;
constexpr std::string_view kAuthCallbackPath = "://auth/callback";

Result<std::filesystem::path> resolve_config_dir(const RunOptions& options) {
  return options.config_dir ? *options.config_dir : config::get_config_dir();
}

// Runs `fn` on a thread with an 8 MiB stack and waits for it.
Status run_on_large_stack(void* (*fn)(void*), void* arg) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return fail(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  }
  pthread_attr_setstacksize(&attr, kContextStackSize);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  pthread_join(thread, nullptr);
  return {};
}

struct ContextJob {
  Result<app_context::ApplicationContext> (*build)() = nullptr;
  Result<app_context::ApplicationContext> result = fail("not built");
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  job->result = job->build ? job->build()
                           : app_context::build_application_context(app_context::embedded_frontend_assets());
  return nullptr;
}

}  // namespace

// --- logging ---

bool file_logging_enabled(const Result<std::filesystem::path>& config_dir) {
  if (!config_dir) return true;
  auto text = fs_util::read_file(*config_dir / "config.json", json_input::kConfigFile.max_bytes);
  if (!text) return true;
  // The whole file must read as the configuration, not just this one key.
  auto config = config::record::from_text<config::AppConfig>(*text);
  return !(config && config->enable_logging == false);
}

startup::ShellSettings shell_settings_from(const config::AppConfig& config) {
  startup::ShellSettings s;
  s.silent_start = config.silent_start;
  s.show_in_dock = config.show_in_dock;
  s.test_plan = config.test_plan;
  s.theme = config.theme;
  s.audio_device = config.audio_device;
  return s;
}

Status setup_logging(const Result<std::filesystem::path>& config_dir) {
  logging::Options options;
  options.filter = logging::Filter::from_env();
  options.colour = logging::colour_from_env();
  bool to_file = file_logging_enabled(config_dir);
  if (to_file) {
    std::filesystem::path base;
    if (config_dir) {
      base = *config_dir;
    } else {
      std::error_code ec;
      base = std::filesystem::current_path(ec);
      if (ec) base = ".";
    }
    std::filesystem::path logs = base / "logs";
    // Log lines can tell what the user did; only the user may read them.
    (void)fs_util::create_private_dir(logs);
    options.file_dir = logs;
    options.keep_files = kKeptLogFiles;
  }
  if (auto installed = logging::install(options); !installed) return installed;
  if (to_file) {
    logging::info("[Logging] File logging enabled");
  } else {
    logging::info("[Logging] Console-only logging enabled");
  }
  return {};
}

// --- plug-ins ---

std::vector<platform::PluginSpec> shell_plugins() {
  nlohmann::json autostart = {{"launcher", "per-user launch agent"}, {"args", {startup::kAutostartArg}}};
  nlohmann::json opener = {{"link_interception", true}};
  return {
      {"clipboard-manager", "null"}, {"deep-link", "null"},  {"opener", opener.dump()},
      {"os", "null"},                {"shell", "null"},      {"autostart", autostart.dump()},
      {"updater", "null"},           {"process", "null"},    {"prevent-default", "null"},
  };
}

// --- handlers ---

void on_main_window_event(platform::Window& window, platform::WindowEvent& event) {
  if (event.kind != platform::WindowEventKind::CloseRequested || window.label() != app_context::kMainWindow) return;
  event.prevent_close = true;
  if (auto fullscreen = window.is_fullscreen(); fullscreen && *fullscreen) {
    (void)window.set_fullscreen(false);
    logging::info("Main window exited fullscreen");
    return;
  }
  (void)window.hide();
  logging::info("Main window hidden to tray");
}

void on_run_event(platform::Shell& shell, platform::RunEvent& event, const startup::ShellSettings& settings,
                  const std::vector<std::string>& args, bool secondary) {
  if (secondary) return;
  if (event.kind == platform::RunEventKind::Ready) {
    if (!shell.get_window(app_context::kMainWindow)) return;
    if (settings.show_in_dock == false) {
      if (auto hidden = set_dock_visibility(shell, false); !hidden) {
        logging::warn("Failed to apply dock visibility on startup: {}", hidden.error());
      }
    }
    if (startup::launched_from_autostart(args) && settings.silent_start == true) {
      logging::info("Autostart with silent_start enabled: window hidden");
      return;
    }
    logging::info("Window ready, waiting for frontend to show");
    (void)shell.emit(kBackendReadyEvent, nullptr);
    logging::debug("Emitted backend-ready event");
  } else if (event.kind == platform::RunEventKind::Reopen && !event.has_visible_windows) {
    tray::bring_main_window_to_front(shell);
  }
}

std::vector<std::string> extract_auth_callback_urls(const std::vector<std::string>& args, std::string_view scheme) {
  std::string prefix = fmt::format("{}{}", scheme, kAuthCallbackPath);
  std::vector<std::string> urls;
  for (const auto& arg : args) {
    if (arg.starts_with(prefix)) urls.push_back(arg);
  }
  return urls;
}

void on_second_instance(platform::Shell& shell, const std::vector<std::string>& args, const std::string&,
                        const startup::ShellSettings& settings) {
  logging::info("[Single Instance] Another instance attempted to start");
  auto urls = extract_auth_callback_urls(args, build_info::bundle_identifier());
  if (!urls.empty()) {
    logging::info("[DeepLink] Forwarding {} OAuth callback URL(s) from single-instance args", urls.size());
    membership_commands::remember_deep_link_urls(shell, urls);
    if (auto sent = shell.emit(kDeepLinkEvent, urls); !sent) {
      logging::warn("[DeepLink] Failed to forward OAuth callback URL: {}", sent.error());
    }
  }
  if (startup::launched_from_autostart(args) && settings.silent_start == true) {
    logging::info("[Single Instance] Autostart + silent_start, keeping window hidden");
    return;
  }
  if (auto main = shell.get_window(app_context::kMainWindow)) {
    (void)main->show();
    (void)main->unminimize();
    (void)main->set_focus();
    logging::info("[Single Instance] Main window focused");
  }
}

Status set_dock_visibility(platform::Shell& shell, bool visible) {
  if (auto set = shell.set_dock_visibility(visible); !set) {
    return fail("Failed to set dock visibility: " + set.error());
  }
  return {};
}

// --- the program ---

namespace {
// Bounds the wait for account calls and cards at exit; their own requests
// time out well before.
constexpr auto kBesideWorkLimit = std::chrono::seconds(15);
}  // namespace

int run(RunOptions options) {
  // Everything the program creates (logs, models, the web view's data, any
  // file a library makes for it) is the user's alone.
  ::umask(077);
  auto config_dir = resolve_config_dir(options);
  if (options.install_logger) {
    if (auto logged = setup_logging(config_dir); !logged) {
      std::fprintf(stderr, "%s\n", logged.error().c_str());
      return 1;
    }
  }

  std::unique_ptr<platform::Shell> shell = std::move(options.shell);
  // A callback link may be what launched the program.
  membership_commands::remember_deep_link_urls(
      *shell, extract_auth_callback_urls(options.args, build_info::bundle_identifier()));
  for (auto& plugin : shell_plugins()) shell->register_plugin(std::move(plugin));

  Program& program = *options.program;
  const startup::Parts parts = program.startup_parts();
  bool secondary = false;
  auto settings = [&parts] { return parts.state.shell_settings(); };
  startup::AppHandleCell app_handle;
  startup::Environment env{options.args, config_dir, &app_handle, &secondary,
                           [settings](platform::Shell& s, const std::vector<std::string>& args,
                                      const std::string& cwd) { on_second_instance(s, args, cwd, settings()); },
                           std::make_shared<fs_util::UniqueFd>()};
  shell->set_window_event_handler(on_main_window_event);
  shell->set_setup_hook([&](platform::Shell& s) { return startup::setup_app(s, parts, env); });
  shell->set_invoke_handler([&program](const platform::InvokeRequest& request, platform::InvokeReply reply) {
    program.invoke(request, std::move(reply));
  });

  ContextJob job{options.build_context};
  if (auto ran = run_on_large_stack(build_context_thread, &job); !ran) {
    std::fprintf(stderr, "%s\n", ran.error().c_str());
    return 101;
  }
  if (!job.result) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n",
                 job.result.error().c_str());
    return 101;
  }
  auto context = std::make_shared<const app_context::ApplicationContext>(std::move(*job.result));

  auto code = shell->run(context, [&](platform::Shell& s, platform::RunEvent& event) {
    on_run_event(s, event, settings(), options.args, secondary);
  });
  // Work that reports to the windows ends before the shell does.
  if (!shell->runtime().shutdown(kBesideWorkLimit)) logging::warn("[App] Background work still running at exit");
  if (!code) {
    logging::error("{}", code.error());
    std::fprintf(stderr, "%s\n", code.error().c_str());
    return 1;
  }
  logging::flush();
  return *code;
}

}  // namespace lib
