// The application on the in-memory shell with the real start-up services: a
// first start writes the default configuration and the pages can read it.
#include "app/app_services.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "account/account_settings.hpp"
#include "app/lib.hpp"
#include "asr/model_manager.hpp"
#include "asr/onnx_adapter.hpp"
#include "audio/system_mute.hpp"
#include "base/child_process.hpp"
#include "base/edition.hpp"
#include "base/logging.hpp"
#include "config/dir.hpp"
#include "config/history_records.hpp"
#include "history/transcription_store.hpp"
#include "input/keyboard/keyboard_impl.hpp"
#include "net/http_client.hpp"
#include "platform/fake/audio.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/fake/fake_taps.hpp"
#include "platform/fake/launch.hpp"
#include "platform/fake/secret_store.hpp"
#include "platform/fake/shell.hpp"
#include "recording/recording_context.hpp"
#include "rt/clock.hpp"
#include "rt/runtime.hpp"
#include "support/fake_codex.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "fake_parts.hpp"

using lib::RunOptions;
using lib::kBackendReadyEvent;
using lib::run;

using namespace std::chrono_literals;

namespace {
platform::InvokeRequest command(std::string name) {
  platform::InvokeRequest request;
  request.command = std::move(name);
  request.window_label = "main";
  return request;
}

platform::InvokeRequest with_args(std::string name, std::string args) {
  auto request = command(std::move(name));
  request.args_json = std::move(args);
  return request;
}

// Runs the application on the in-memory shell; `quit` (or the end of the
// scope) quits it through the tray.
struct RunningApp {
  std::unique_ptr<app_services::Program> program;
  RunOptions options;
  std::future<int> exit_code;
  platform::fake::FakeShell* shell = nullptr;

  std::shared_ptr<platform::fake::FakeRelauncher> relauncher = std::make_shared<platform::fake::FakeRelauncher>();

  explicit RunningApp(std::shared_ptr<platform::AudioHost> audio = nullptr,
                      std::shared_ptr<platform::OutputMute> output_mute = nullptr, rt::Runtime* runtime = nullptr,
                      app_services::DesktopCommands commands = {}, platform::Desktop desktop = {}) {
    options.args = {"plinva"};
    program = app_services::make_program(std::move(desktop), std::nullopt, std::move(commands), std::move(audio),
                                         std::move(output_mute));
    options.program = program.get();
    options.install_logger = false;
    platform::fake::FakeShellOptions shell_options;
    shell_options.relauncher = relauncher;
    shell_options.runtime = runtime;
    auto made = std::make_unique<platform::fake::FakeShell>(shell_options);
    shell = made.get();
    options.shell = std::move(made);
    exit_code = std::async(std::launch::async, [this] { return run(std::move(options)); });
  }
  // Quits through the tray; the exit code, or -1 when the run did not end.
  int quit() {
    if (quitted) return -1;
    quitted = true;
    shell->click_tray_item("quit");
    if (exit_code.wait_for(test_support::kHangBound) != std::future_status::ready) return -1;
    return exit_code.get();
  }
  Result<std::string> invoke(const platform::InvokeRequest& request) const { return app_test::ask(*program, request); }
  ~RunningApp() { quit(); }
  bool quitted = false;
};

}  // namespace

TEST(AppServices, FirstStartWritesDefaultConfigurationAndServesIt) {
  auto dir = config::get_config_dir();
  ASSERT_TRUE(dir) << dir.error();
  std::filesystem::remove(*dir / "config.json");

  EXPECT_EQ(app_test::ask(*app_services::make_program(), command("get_config")).error(),
            "state not managed for field `state` on command `get_config`. You must call `.manage()` before using this "
            "command");

  RunningApp app;
  platform::fake::FakeShell* shell = app.shell;
  ASSERT_TRUE(shell->wait_for_event(kBackendReadyEvent, test_support::kHangBound));

  auto stored = nlohmann::json::parse(test_support::slurp(*dir / "config.json"));
  EXPECT_EQ(stored.at("config_version"), 3);

  auto answered = app.invoke(command("get_config"));
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(nlohmann::json::parse(*answered).at("config_version"), 3);
  EXPECT_EQ(app.invoke(command("no_such")).error(), "Command no_such not found");

  // A page's save: the whole configuration back with one setting changed.
  auto changed = nlohmann::json::parse(*answered);
  changed["silent_start"] = true;
  auto save = command("save_config");
  save.args_json = nlohmann::json{{"config", changed}, {"source", "settings.general"}}.dump();
  auto saved = app.invoke(save);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, "null");
  EXPECT_EQ(nlohmann::json::parse(test_support::slurp(*dir / "config.json")).at("silent_start"), true);
  EXPECT_EQ(nlohmann::json::parse(*app.invoke(command("get_config"))).at("silent_start"), true);
  save.args_json = R"({"source":"settings.general"})";
  EXPECT_EQ(app.invoke(save).error(),
            "invalid args `config` for command `save_config`: command save_config missing required key config");

  EXPECT_EQ(app.quit(), 0);
}

// The program's quit ends whatever it started (a shell command, the Codex
// agent, their helpers, also one that left its group and outlives SIGTERM)
// and waits for it before the program ends.
TEST(AppServices, QuitEndsEveryChildTheProgramStartedAndWaitsForIt) {
  RunningApp app;
  ASSERT_TRUE(app.shell->wait_for_event(kBackendReadyEvent, test_support::kHangBound));
  test_support::TempDir dir;
  child_process::Launch launch;
  launch.program = "/bin/sh";
  launch.argv = {"/bin/sh", "-c", codex_test::leave_command("double_fork", dir / "pid", true) + "; exec sleep 1000"};
  auto child = child_process::start(launch);
  ASSERT_TRUE(child);
  const pid_t helper = codex_test::wait_for_pid(dir / "pid");
  ASSERT_GT(helper, 0);
  EXPECT_EQ(app.quit(), 0);
  EXPECT_FALSE(codex_test::running(helper));
  EXPECT_FALSE(codex_test::running((*child)->pid()));
  EXPECT_TRUE((*child)->empty());
}

// Once the program has quit and its wiring is gone, so is all it made: the
// state, the recording application, the keyboard and mouse monitors and the
// desktop's taps they ran on. The keyboard and mouse hooks the recording
// application holds are driven by a host that must not hold it in turn.
TEST(AppServices, AfterTheQuitNothingTheProgramMadeIsLeftBehind) {
  std::weak_ptr<config::AppState> state;
  std::weak_ptr<recording::RecordingApp> recording;
  std::weak_ptr<platform::KeyTap> key_tap;
  std::weak_ptr<platform::MouseTap> mouse_tap;
  {
    platform::fake::FakeDesktop fake;
    platform::Desktop desktop = fake.desktop();
    desktop.key_tap = std::make_shared<platform::fake::FakeKeyTap>();
    desktop.mouse_tap = std::make_shared<platform::fake::FakeMouseTap>();
    key_tap = desktop.key_tap;
    mouse_tap = desktop.mouse_tap;
    RunningApp app(nullptr, nullptr, nullptr, {}, std::move(desktop));
    ASSERT_TRUE(app.shell->wait_for_event(kBackendReadyEvent, test_support::kHangBound));
    state = app.shell->state<config::AppState>();
    recording = app.shell->state<recording::RecordingApp>();
    ASSERT_FALSE(state.expired());
    ASSERT_FALSE(recording.expired());
    // The page starts the keyboard monitor once it is up.
    auto started = app.invoke(command("init_keyboard_monitor"));
    ASSERT_TRUE(started) << started.error();
    auto hook = recording.lock()->keyboard;
    ASSERT_TRUE(hook);
    ASSERT_TRUE(test_support::wait_until([&] { return hook->state().host != nullptr; }))
        << "the keyboard monitor runs with the recording flow as its host";
    hook.reset();
    EXPECT_EQ(app.quit(), 0);
  }
  EXPECT_TRUE(state.expired());
  EXPECT_TRUE(recording.expired());
  EXPECT_TRUE(key_tap.expired());
  EXPECT_TRUE(mouse_tap.expired());
}

TEST(AppServices, LocalRecognitionReportsItsDownloadsIntoItsOwnCell) {
  auto local = app_services::make_local_recognition();
  EXPECT_EQ(local.download_state->get().stage, "idle");
  EXPECT_FALSE(local.download_state->get().in_progress);
  // The adapter's model manager reports progress into the same cell.
  ASSERT_TRUE(local.adapter);
  auto changed = local.download_state->get();
  changed.stage = "downloading";
  local.download_state->set(changed);
  EXPECT_EQ(local.adapter->model_manager().download_state(), local.download_state);
  EXPECT_EQ(local.adapter->model_manager().download_state()->get().stage, "downloading");
}

// The level meter, the microphone chosen on the page, the recordings and the
// device watcher all use one audio thread: a choice is stored and recorded
// from, and a chosen microphone that goes away is replaced by the automatic
// choice, in memory and in config.json.
TEST(AppServices, OneAudioThreadServesTheMeterTheChosenMicrophoneAndTheWatcher) {
  using platform::fake::make_device;
  using platform::InputConfig;
  using platform::InterfaceKind;
  using platform::SampleFormat;
  auto dir = config::get_config_dir();
  ASSERT_TRUE(dir) << dir.error();
  std::filesystem::remove(*dir / "config.json");
  auto host = std::make_shared<platform::fake::FakeAudioHost>();
  host->add_device(make_device("Built-in", InterfaceKind::BuiltIn, InputConfig{1, 48000, SampleFormat::I16}));
  host->add_device(make_device("USB Mic", InterfaceKind::Usb, InputConfig{1, 48000, SampleFormat::I16}));
  host->set_default_input("Built-in");
  auto stored_device = [&] {
    auto stored = nlohmann::json::parse(test_support::slurp(*dir / "config.json"), nullptr, false);
    return stored.is_object() ? stored.value("audio_device", std::string()) : std::string();
  };

  RunningApp app(host);
  ASSERT_TRUE(app.shell->wait_for_event(kBackendReadyEvent, test_support::kHangBound));
  auto meter = app.invoke(with_args("start_volume_monitoring", R"({"deviceId":"default"})"));
  ASSERT_TRUE(meter) << meter.error();
  // The automatic choice prefers the USB microphone.
  ASSERT_TRUE(test_support::wait_until([&] { return host->open_stream_devices() == std::vector<std::string>{"USB Mic"}; }));

  auto chosen = app.invoke(with_args("set_audio_device", R"({"deviceId":"Built-in"})"));
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(*chosen, "null");
  EXPECT_EQ(stored_device(), "Built-in");
  ASSERT_TRUE(test_support::wait_until([&] { return host->open_stream_devices() == std::vector<std::string>{"Built-in"}; }));
  // The recordings use that same thread.
  auto recording = app.shell->state<recording::RecordingApp>();
  ASSERT_TRUE(recording);
  auto thread = recording->audio_thread->get();
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->shared()->device(), "Built-in");

  host->remove_device("Built-in");
  ASSERT_TRUE(test_support::wait_until([&] { return stored_device() == "system"; })) << stored_device();
  ASSERT_TRUE(app.shell->wait_for_event("audio-device-auto-reverted", test_support::kHangBound));
  EXPECT_EQ(app.shell->events_named("audio-device-auto-reverted").at(0).payload_json, "\"Built-in\"");
  ASSERT_TRUE(test_support::wait_until([&] { return host->open_stream_devices() == std::vector<std::string>{"USB Mic"}; }));
  EXPECT_EQ(recording->audio_thread->get(), thread);
  EXPECT_EQ(nlohmann::json::parse(*app.invoke(command("get_config"))).at("audio_device"), "system");
  (void)app.invoke(command("stop_volume_monitoring"));
  EXPECT_EQ(app.quit(), 0);
}

// "Mute while recording" goes through the sound server's own switch; the
// command is only the fallback when that switch fails.
TEST(AppServices, MuteWhileRecordingUsesTheSoundServersOutputSwitch) {
  auto output = std::make_shared<platform::fake::FakeOutputMute>();
  RunningApp app(nullptr, output);
  ASSERT_TRUE(app.shell->wait_for_event(kBackendReadyEvent, test_support::kHangBound));
  auto recording = app.shell->state<recording::RecordingApp>();
  ASSERT_TRUE(recording && recording->output_mute);
  EXPECT_TRUE(recording->output_mute->apply_mute());
  EXPECT_TRUE(output->muted("speakers"));
  EXPECT_TRUE(recording->output_mute->remove_mute());
  EXPECT_FALSE(output->muted("speakers"));
  EXPECT_EQ(output->writes(), 2);
  EXPECT_EQ(app.quit(), 0);
}

TEST(AppServices, StartupAppliesTheStoredProxyAndRepairsAnInvalidOne) {
  auto dir = config::get_config_dir();
  ASSERT_TRUE(dir) << dir.error();
  struct Case {
    std::string network;
    std::string mode;
    bool repaired;
  } cases[] = {
      {R"({"proxy_mode":"none"})", "none", false},
      {R"({"proxy_mode":"manual","proxy_url":"socks5://no-port"})", "auto", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network);
    {
      std::ofstream out(*dir / "config.json", std::ios::trunc);
      out << R"({"config_version":3,"network":)" << c.network << "}";
    }
    logging::Capture capture;
    {
      RunningApp app;
      ASSERT_TRUE(app.shell->wait_for_event(kBackendReadyEvent, test_support::kHangBound));
      EXPECT_EQ(net::current_proxy_mode().label(), c.mode);
      auto stored = nlohmann::json::parse(test_support::slurp(*dir / "config.json"));
      EXPECT_EQ(stored.contains("network"), !c.repaired);
      EXPECT_EQ(capture.contains("[HTTP] Invalid startup proxy config; reset to auto mode: 代理地址缺少端口"), c.repaired);
      platform::InvokeRequest refresh = command("refresh_http_client");
      auto first = app.invoke(refresh);
      ASSERT_TRUE(first);
      EXPECT_TRUE(*first == "true" || *first == "false") << *first;
      EXPECT_EQ(*app.invoke(refresh), "false") << "a second refresh at once is debounced";
    }
    ASSERT_TRUE(net::apply_proxy_settings(std::nullopt));
  }
  auto program = app_services::make_program();
  auto& effects = program->config_side_effects();
  config::AppConfig invalid;
  invalid.network = config::NetworkSettings{"manual", ""};
  EXPECT_EQ(effects.validate_proxy_settings(invalid).error(), "自定义代理地址不能为空");
}

// A config.json cut short (a crash, a full disk) costs the user nothing: the
// start on it leaves the file, the keychain's token and the sign-in in the
// file as they are, and once the file is whole again the user is signed in.
TEST(AppServices, AStartOnACutConfigurationKeepsTheSignInForWhenTheFileIsWholeAgain) {
  auto dir = config::get_config_dir();
  ASSERT_TRUE(dir) << dir.error();
  test_support::HttpServer api;
  api.answer("/auth/me", 200, R"({"user":{"id":"u1","displayName":"Ann"}})");
  api.answer("/v1/identity/link", 200, "{}");
  auto secrets = std::make_shared<platform::fake::MemorySecretStore>();
  secrets->set_item("session-1");
  auto with_keychain = [&] {
    app_services::DesktopCommands commands;
    commands.secret_store = secrets;
    return commands;
  };
  nlohmann::json config = {{"config_version", 3},
                           {"account_service_url", api.base_url()},
                           {"auth", {{"user", {{"id", "u1"}, {"displayName", "Ann"}}}}}};
  const std::string whole = config.dump(2);
  // Cut inside the snapshot's user: a string the reader never sees end.
  const std::string cut = whole.substr(0, whole.find("\"Ann") + 3);
  auto write = [&](const std::string& text) { std::ofstream(*dir / "config.json", std::ios::trunc) << text; };

  write(cut);
  {
    logging::Capture capture;
    RunningApp app(nullptr, nullptr, nullptr, with_keychain());
    ASSERT_TRUE(app.shell->wait_for_event(kBackendReadyEvent, test_support::kHangBound));
    EXPECT_EQ(app.invoke(command("fetch_user_profile")).error(), "NOT_LOGGED_IN");
    EXPECT_EQ(app.quit(), 0);
    EXPECT_FALSE(capture.contains("[Auth] Deleted orphan keychain token"));
  }
  EXPECT_EQ(test_support::slurp(*dir / "config.json"), cut);
  EXPECT_EQ(secrets->item(), "session-1");
  EXPECT_EQ(secrets->remove_calls(), 0);
  EXPECT_TRUE(api.requests("/v1/identity/link").empty()) << "the token goes only where the file says";

  write(whole);
  {
    RunningApp app(nullptr, nullptr, nullptr, with_keychain());
    ASSERT_TRUE(app.shell->wait_for_event(kBackendReadyEvent, test_support::kHangBound));
    auto profile = app.invoke(command("fetch_user_profile"));
    ASSERT_TRUE(profile) << profile.error();
    EXPECT_EQ(api.requests("/auth/me").at(0).header("authorization"), "Bearer session-1");
    auto stored = nlohmann::json::parse(test_support::slurp(*dir / "config.json"));
    EXPECT_EQ(stored.at("auth").at("user").at("id"), "u1");
    EXPECT_EQ(app.quit(), 0);
  }
  std::filesystem::remove(*dir / "config.json");
}

// Start-up closes the history records a stopped run left processing, and the
// pages' history commands answer.
TEST(AppServices, StartUpRepairsTheHistoryAndThePagesReachIt) {
  auto dir = config::get_config_dir();
  ASSERT_TRUE(dir) << dir.error();
  auto processing = [](std::string id, std::string type) {
    config::TranscriptionRecord r;
    r.id = std::move(id);
    r.text = "Transcribing...";
    r.audio_file = "recordings/" + r.id + ".wav";
    r.status = "processing";
    r.record_type = std::move(type);
    return r;
  };
  config::TranscriptionStore before{"1.0", {processing("in", "voice_input"), processing("va", "voice_assistant")}};
  // Written by an earlier run.
  transcription_storage::History earlier;
  ASSERT_TRUE(transcription_storage::write_transcription_store_atomic(earlier, *dir / "transcriptions.json", before));

  RunningApp app;
  ASSERT_TRUE(app.shell->wait_for_event(kBackendReadyEvent, test_support::kHangBound));
  auto listed = app.invoke(with_args("get_transcriptions", "{}"));
  ASSERT_TRUE(listed) << listed.error();
  auto records = nlohmann::json::parse(*listed).at("records");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["status"], "empty");
  EXPECT_EQ(records[0]["text"], "No text generated. You can retry.");
  EXPECT_EQ(records[1]["status"], "error");
  EXPECT_EQ(records[1]["output_summary"]["detail_state"], "summary_only");

  auto saved = app.invoke(with_args("save_transcription", R"({"text":"typed","audioData":[1,2]})"));
  ASSERT_TRUE(saved) << saved.error();
  std::string id = nlohmann::json::parse(*saved).at("id");
  EXPECT_EQ(*app.invoke(with_args("delete_transcription", R"({"id":")" + id + R"("})")), "null");
  EXPECT_EQ(*app.invoke(with_args("clear_transcriptions", "{}")), "null");
  auto cleared = app.invoke(with_args("get_transcriptions", "{}"));
  EXPECT_EQ(nlohmann::json::parse(*cleared).at("records").size(), 0u);
  EXPECT_EQ(app.quit(), 0);
}

// The recording's records and the page's saves change one history: saved at
// the same moment through both ways, none of them is lost.
TEST(AppServices, TheRecordingsRecordsAndThePagesSavesShareOneHistory) {
  auto dir = config::get_config_dir();
  ASSERT_TRUE(dir) << dir.error();
  std::filesystem::remove(*dir / "transcriptions.json");
  RunningApp app;
  ASSERT_TRUE(app.shell->wait_for_event(kBackendReadyEvent, test_support::kHangBound));
  auto recording = app.shell->state<recording::RecordingApp>();
  ASSERT_TRUE(recording);
  constexpr int kEach = 12;
  std::thread flow([&] {
    for (int i = 0; i < kEach; ++i) {
      auto saved = recording->records->save_transcription_with_error(std::vector<std::int16_t>(480, 0),
                                                                     "failed " + std::to_string(i), std::nullopt);
      EXPECT_TRUE(saved) << saved.error();
    }
  });
  for (int i = 0; i < kEach; ++i) {
    auto saved = app.invoke(
        with_args("save_transcription", R"({"text":"typed )" + std::to_string(i) + R"(","audioData":[1,2]})"));
    EXPECT_TRUE(saved) << saved.error();
  }
  flow.join();
  auto listed = app.invoke(with_args("get_transcriptions", "{}"));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(nlohmann::json::parse(*listed).at("records").size(), 2u * kEach);
  EXPECT_EQ(app.quit(), 0);
}

TEST(AppServices, AnswersTheCorrectionTestAndOpenRouterEndpointCommands) {
  test_support::HttpServer server;
  server.answer("/v1/responses", 200, R"({"output_text":"Corrected.","usage":{"input_tokens":9,"output_tokens":2}})");
  RunningApp app;
  ASSERT_TRUE(app.shell->wait_for_event(kBackendReadyEvent, test_support::kHangBound));
  auto config = nlohmann::json::parse(*app.invoke(command("get_config")));
  config["ai"]["correction"]["provider"] = "openai";
  config["ai"]["providers"]["openai"]["endpoint"] = server.base_url() + "/v1";
  config["ai"]["providers"]["openai"]["api_key"] = "sk-page";
  auto test = command("test_ai_correction");
  test.args_json = nlohmann::json{{"config", config}, {"testText", "hello"}}.dump();
  auto report = app.invoke(test);
  ASSERT_TRUE(report) << report.error();
  std::string text = nlohmann::json::parse(*report).get<std::string>();
  EXPECT_TRUE(text.starts_with(edition::kChinese ? "✅ 测试成功！\n\n提供商：OpenAI\n" : "✅ Test passed!\n\nProvider: OpenAI\n"))
      << text;
  EXPECT_NE(text.find(edition::kChinese ? "纠正结果：Corrected." : "Corrected text: Corrected."), std::string::npos) << text;
  EXPECT_EQ(server.requests("/v1/responses").at(0).header("authorization"), "Bearer sk-page");

  test.args_json = R"({"config":{"config_version":"three"}})";
  EXPECT_TRUE(app.invoke(test).error().starts_with("invalid args `config` for command `test_ai_correction`: "));
  auto endpoints = command("list_openrouter_model_endpoints");
  EXPECT_EQ(app.invoke(endpoints).error(),
            "invalid args `model` for command `list_openrouter_model_endpoints`: command "
            "list_openrouter_model_endpoints missing required key model");
  endpoints.args_json = R"({"model":"a b"})";
  EXPECT_EQ(app.invoke(endpoints).error(), "OpenRouter model ID contains unsupported characters");
  EXPECT_EQ(app.quit(), 0);
}

TEST(AppServices, SignsInByBrowserAgainstTheAccountServiceAndOut) {
  test_support::HttpServer api;
  api.answer("/v1/auth/supabase/desktop/start", 200, R"({"state":"st-1","expiresInSeconds":300})");
  api.answer("/v1/auth/supabase/desktop/poll", 200, R"({"status":"completed","code":"c-1"})");
  api.answer("/v1/auth/supabase/desktop/exchange", 200,
             R"({"token":"session-1","user":{"id":"u1","displayName":"Ann"},"membership":{"tier":"pro"}})");
  api.answer("/auth/me", 200, R"({"user":{"id":"u1","displayName":"Ann"}})");
  api.answer("/v1/identity/link", 200, "{}");
  api.answer("/auth/logout", 200, "");
  app_services::DesktopCommands commands;
  commands.account =
      account_settings::Settings{api.base_url(), "https://web.test/auth/login", api.base_url(), "test-key"};
  RunningApp app(nullptr, nullptr, nullptr, std::move(commands));
  ASSERT_TRUE(app.shell->wait_for_event(kBackendReadyEvent, 5s));
  EXPECT_EQ(app.invoke(command("fetch_user_profile")).error(), "NOT_LOGGED_IN");

  auto started = app.invoke(command("google_get_authorize_url"));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(nlohmann::json::parse(*started).at("url"), "https://web.test/auth/login?state=st-1");
  auto polled = app.invoke(with_args("google_poll_login", R"({"state":"st-1"})"));
  ASSERT_TRUE(polled) << polled.error();
  EXPECT_EQ(nlohmann::json::parse(*polled).at("code"), "c-1");
  auto session = app.invoke(with_args("login_with_supabase_auth_code", R"({"code":"c-1"})"));
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(nlohmann::json::parse(*session).at("membership").at("tier"), "pro");

  auto profile = app.invoke(command("fetch_user_profile"));
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(*profile, R"({"id":"u1","displayName":"Ann","avatarUrl":null})");
  EXPECT_EQ(api.requests("/auth/me").at(0).header("authorization"), "Bearer session-1");
  EXPECT_EQ(nlohmann::json::parse(*app.invoke(command("get_config"))).at("auth").at("user").at("id"), "u1");

  EXPECT_EQ(*app.invoke(command("logout")), "null");
  EXPECT_EQ(app.invoke(command("fetch_user_profile")).error(), "NOT_LOGGED_IN");
  // The revoke runs in the background after the answer.
  EXPECT_TRUE(test_support::wait_until([&] { return !api.requests("/auth/logout").empty(); }));
  EXPECT_EQ(app.quit(), 0);
}

// The account service's address in config.json takes the place of the
// build's, and a page's save of another address applies to the next request.
TEST(AppServices, TheAccountServiceIsTheOneTheConfigurationNames) {
  // The sign-in that reaches the account service here is Google's.
  if (edition::kChinese) GTEST_SKIP() << "Google sign-in is offered only in the international edition";
  auto dir = config::get_config_dir();
  ASSERT_TRUE(dir) << dir.error();
  test_support::HttpServer built;  // the program's own address
  test_support::HttpServer first;
  test_support::HttpServer second;
  for (auto* api : {&built, &first, &second}) {
    api->answer("/v1/auth/supabase/desktop/start", 200, R"({"state":"st-1","expiresInSeconds":300})");
  }
  {
    std::ofstream out(*dir / "config.json", std::ios::trunc);
    out << nlohmann::json{{"config_version", 3}, {"account_service_url", " " + first.base_url() + "/ "}}.dump();
  }
  app_services::DesktopCommands commands;
  commands.account = account_settings::Settings{built.base_url(), "https://web.test/auth/login", "", ""};
  RunningApp app(nullptr, nullptr, nullptr, std::move(commands));
  ASSERT_TRUE(app.shell->wait_for_event(kBackendReadyEvent, test_support::kHangBound));
  auto started = app.invoke(command("google_get_authorize_url"));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(first.requests("/v1/auth/supabase/desktop/start").size(), 1u);

  auto changed = nlohmann::json::parse(*app.invoke(command("get_config")));
  EXPECT_EQ(changed.at("account_service_url"), " " + first.base_url() + "/ ") << "kept as the user wrote it";
  changed["account_service_url"] = second.base_url();
  ASSERT_TRUE(app.invoke(with_args("save_config", nlohmann::json{{"config", changed}}.dump())));
  ASSERT_TRUE(app.invoke(command("google_get_authorize_url")));
  EXPECT_EQ(second.requests("/v1/auth/supabase/desktop/start").size(), 1u);

  changed.erase("account_service_url");
  ASSERT_TRUE(app.invoke(with_args("save_config", nlohmann::json{{"config", changed}}.dump())));
  ASSERT_TRUE(app.invoke(command("google_get_authorize_url")));
  EXPECT_EQ(built.requests("/v1/auth/supabase/desktop/start").size(), 1u)
      << "without the setting the program's own address is back";
  EXPECT_EQ(first.requests("/v1/auth/supabase/desktop/start").size(), 1u);
  EXPECT_EQ(second.requests("/v1/auth/supabase/desktop/start").size(), 1u);
  EXPECT_EQ(app.quit(), 0);
  std::filesystem::remove(*dir / "config.json");
}

// The page's restart goes through the recording session: with nothing
// recording the program ends at once, marked to start again.
TEST(AppServices, ARestartWithNothingRecordingEndsAtOnceToStartAgain) {
  RunningApp app;
  ASSERT_TRUE(app.shell->wait_for_event(kBackendReadyEvent, test_support::kHangBound));
  platform::InvokeRequest restart = command("process|restart");
  auto answered = app.shell->invoke(restart);
  ASSERT_TRUE(answered) << answered.error();
  ASSERT_EQ(app.exit_code.wait_for(test_support::kHangBound), std::future_status::ready);
  EXPECT_EQ(app.exit_code.get(), 0);
  EXPECT_TRUE(app.relauncher->requested());
  app.quitted = true;
}

namespace {
std::size_t process_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}
}  // namespace

// Page calls arrive as the desktop's shell delivers them (on the window's
// sequence, answered later from the runtime), synchronous and asynchronous
// rows, notice cards among them: however many there are, they start no thread
// of their own, so a thousand leave no more threads than a hundred did.
TEST(AppServices, PageCallsStartNoThreadOfTheirOwn) {
  rt::ManualClock clock;
  rt::RuntimeLimits limits;
  limits.max_workers = 4;
  rt::Runtime runtime(clock, {}, limits);
  RunningApp app(nullptr, nullptr, &runtime);
  ASSERT_TRUE(app.shell->wait_for_event(kBackendReadyEvent, test_support::kHangBound));
  const std::pair<const char*, const char*> calls[] = {
      {"get_edition_info", ""},                                   // synchronous
      {"get_available_recognition_languages", ""},                // synchronous
      {"get_last_trigger_source", ""},                            // synchronous, reads the state
      {"get_config", ""},                                         // a job beside the window's calls
      {"get_recording_status", ""},                               // a job
      {"get_user_id", ""},                                        // a job
      {"check_model_status", ""},                                 // a job that looks at the disk
      {"show_notification_window", R"({"notificationType":"microphone-permission"})"},  // a card
      {"hide_notification_window", ""},
      {"hide_agent_log_window", ""},
      {"no_such_command", ""},                                    // refused
  };
  std::size_t sent = 0;
  std::mutex mutex;
  std::condition_variable answered_cv;
  std::size_t answered = 0;
  std::map<std::string, std::size_t> failures;
  auto send = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i, ++sent) {
      const auto& [name, args] = calls[sent % std::size(calls)];
      app.shell->post_page_call(with_args(name, args), [&, name = std::string(name)](Result<std::string> result) {
        std::lock_guard lock(mutex);
        if (!result) ++failures[name];
        ++answered;
        answered_cv.notify_all();
      });
    }
    std::unique_lock lock(mutex);
    return answered_cv.wait_for(lock, test_support::kHangBound, [&] { return answered == sent; });
  };
  ASSERT_TRUE(send(100));
  ASSERT_TRUE(runtime.wait_idle(test_support::kHangBound));
  const std::size_t after_100 = process_threads();
  ASSERT_TRUE(send(900));
  ASSERT_TRUE(runtime.wait_idle(test_support::kHangBound));
  const std::size_t after_1000 = process_threads();
  // Workers the first hundred did not need yet may have started since.
  EXPECT_LE(after_1000, after_100 + limits.max_workers) << after_100 << " threads after 100 calls";
  std::lock_guard lock(mutex);
  EXPECT_EQ(failures["no_such_command"], sent / std::size(calls)) << "only the unknown command fails";
  failures.erase("no_such_command");
  EXPECT_TRUE(failures.empty()) << failures.begin()->first << " failed " << failures.begin()->second << " times";
}
