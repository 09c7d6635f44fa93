// Screen recall on a real X server: recall on, a watched GTK window of
// another process receives typing and Return through XTest, the desktop's
// own key tap reports them, and the observer (its passes on the manual
// clock) stores the window's captures as timeline events with real JPEG
// files, grouped into an episode. Then the same through the whole running
// program: signed in (its token in the desktop's secret service, its account
// service on loopback), recall switched on through the page's save, the
// timeline read back through the page's commands, and the stretch learned
// through a loopback vision model into a knowledge note.
#include <gtest/gtest.h>

#include <unistd.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "account/secure_storage.hpp"
#include "app/recall_services.hpp"
#include "base/build_info.hpp"
#include "base/edition.hpp"
#include "platform/linux/secret_service.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "platform/linux/x11_screen_capture.hpp"
#include "rt/clock.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "screenshot/capture.hpp"
#include "support/desktop_session.hpp"
#include "support/dictation_desktop.hpp"
#include "support/http_server.hpp"
#include "support/model_server.hpp"
#include "support/secret_service_daemon.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "total_recall/episodes.hpp"
#include "total_recall/observer.hpp"
#include "total_recall/timeline.hpp"
// X11 last: its macros would rename words of the headers above.
#include "support/x_client.hpp"
#include <X11/keysym.h>
#undef Status

namespace {

using namespace std::chrono_literals;
using test_support::Child;
using total_recall::CaptureTrigger;
namespace ob = total_recall::observer;
namespace tl = total_recall::timeline;

constexpr auto kLimit = test_support::kHangBound;

// Recall on for the chat the test names, its store below `dir`, on the test's wall clock.
class ChatRecallHost final : public ob::ObserverHost {
 public:
  Result<std::filesystem::path> config_dir() const override { return dir; }
  std::optional<ob::ObserverSettings> settings() const override {
    if (!chat) return std::nullopt;
    return ob::ObserverSettings{{"wechat", "custom:chat"}, {*chat}, true};
  }
  std::int64_t now_ms() const override { return *wall; }

  std::filesystem::path dir;
  std::optional<config::ai_correction::MemoryLearningCustomApp> chat;
  const std::int64_t* wall = nullptr;
};

TEST(RecallDesktop, TypingAndReturnInAWatchedWindowBecomeTimelineEventsWithJpegs) {
  test_support::TempDir dir;
  test_support::DesktopSession session(dir.path(), {});
  if (!session.skip_reason().empty()) GTEST_SKIP() << session.skip_reason();
  ASSERT_TRUE(session.ok()) << session.error();
  session.enter();
  test_support::XClient x(session.display());
  ASSERT_NE(x.get(), nullptr);
  if (test_support::find_program("openbox")) {
    ASSERT_TRUE(session.start_window_manager([&] { return x.window_manager_running(); }));
  }
  std::optional<std::string> python;
  if (::access("/usr/bin/python3", X_OK) == 0) python = "/usr/bin/python3";
  if (!python) GTEST_SKIP() << "python3 is not installed";
  Child helper({*python, std::string(PLINVA_TEST_FIXTURES_DIR) + "/gtk_entry_helper.py", "Team chat", "plinva-chat",
                "PlinvaChat", "--send"},
               session.env(), Child::Pipes{});
  auto ready = helper.read_line(60s);
  if (!ready || ready->rfind("ready ", 0) != 0) GTEST_SKIP() << "the GTK helper (python3-gi) did not start";
  auto built = platform::x11::make_desktop(std::make_shared<rt::SystemClock>());
  ASSERT_FALSE(built.unavailable) << *built.unavailable;
  platform::Desktop desktop = built.desktop;
  auto bridge = platform::x11::X11ScreenCapture::create({});
  ASSERT_TRUE(bridge) << bridge.error();
  auto clock = std::make_shared<rt::ManualClock>();
  rt::Runtime runtime(*clock);
  auto live_focus = [focus = desktop.focus]() -> std::optional<config::FocusInfo> {
    auto f = focus->frontmost_focus();
    return f ? std::optional(*f) : std::nullopt;
  };
  const std::filesystem::path config_dir = dir.path() / "config";
  std::int64_t wall = tl::now_ms();
  auto host = std::make_shared<ChatRecallHost>();
  host->dir = config_dir;
  host->wall = &wall;
  auto recall = std::make_shared<recall_services::Recall>(
      host, recall_services::RecallDesktop{desktop.focus, *bridge, desktop.windows, clock});
  recall->observe_taps(desktop);
  recall->start_send_detection(runtime);
  std::jthread tap([&](std::stop_token stop) {
    (void)desktop.key_tap->run([](const platform::KeyEvent&) { return platform::TapVerdict::Pass; }, [] {}, stop);
  });

  // The user picks the chat from the installed applications: its identity
  // is what the desktop tells of the helper's window.
  std::optional<config::FocusInfo> chat_focus;
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        chat_focus = live_focus();
        return chat_focus && chat_focus->window_title == "Team chat";
      },
      kLimit))
      << "the helper never held the focus";
  config::ai_correction::MemoryLearningCustomApp chat{"chat", "Team chat"};
  chat.app_name = chat_focus->app_name;
  chat.bundle_id = chat_focus->app_bundle_id;
  host->chat = chat;
  // The test makes the passes itself, on the observer of the program's inbox.
  ob::Observer observer(*host, *recall->inbox(), *recall->segments(), {desktop.focus, *bridge, nullptr, clock.get()});
  auto pass = [&] {
    clock->advance(500ms);
    wall += 500;
    observer.pass();
  };
  auto stored = [&](CaptureTrigger trigger) {
    auto events = tl::list_events(config_dir, 0);
    return events && std::any_of(events->begin(), events->end(), [&](const auto& e) { return e.trigger == trigger; });
  };

  // What the observer saw, for a failure's message.
  auto diagnostics = [&] {
    std::ostringstream out;
    auto f = live_focus();
    auto listed = tl::list_events(config_dir, 0);
    out << "\nevents: " << (listed ? listed->size() : 0u);
    if (f) {
      auto shot = screenshot::capture_window_image(*bridge, *f, true);
      out << "\ncapture: " << (shot ? "ok" : shot.error());
      out << "\ncontent: " << (*bridge)->shareable_content_json().json.value_or("?");
    }
    out << "\nfocus: " << (f ? config::record::to_compact(*f) : std::string("none")) << "\nskips:";
    for (const auto& [k, n] : observer.skips().totals()) {
      out << " " << total_recall::display_name(k.first) << "/" << total_recall::skip_reason_text(k.second) << "=" << n;
    }
    return out.str();
  };

  // The first pass in the watched window captures it (the window manager may
  // hand it the focus a moment after it shows).
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        pass();
        return stored(CaptureTrigger::WindowFocus);
      },
      kLimit))
      << "no capture of the focused window" << diagnostics();

  // Typing: the tap reports the keys, and a pause follows two passes after the last.
  for (KeySym k : {XK_h, XK_e, XK_l, XK_l, XK_o, XK_space, XK_t, XK_h, XK_e, XK_r, XK_e}) x.tap(k);
  // The whole message is on screen before the pause is looked for.
  // The synthetic keys reach the window after they are sent: ask until they all have.
  std::string shown;
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        if (!helper.write_line("text")) return false;
        shown = helper.read_line(kLimit).value_or("");
        return shown == "text \"hello there\"";
      },
      kLimit))
      << shown << diagnostics();
  auto attempted_pause = [&] {
    const auto& totals = observer.skips().totals();
    bool skipped = std::any_of(totals.begin(), totals.end(),
                               [](const auto& t) { return t.first.first == CaptureTrigger::TypingPause; });
    return skipped || stored(CaptureTrigger::TypingPause);
  };
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        pass();
        return attempted_pause();
      },
      kLimit))
      << "typing never raised a pause" << diagnostics();

  // Return sends the message (the entry empties) and queues a capture 700 ms
  // later; the observer's next pass serves it, before the Return key's own
  // typing pause could come due.
  const std::size_t timers = runtime.pending_timers();
  x.tap(XK_Return);
  ASSERT_TRUE(runtime.wait_for_timers(timers + 1, kLimit)) << "Return was not seen by the tap";
  ASSERT_TRUE(helper.write_line("sent"));
  EXPECT_EQ(helper.read_line(kLimit), "sent [\"hello there\"]");
  clock->advance(700ms);
  ASSERT_TRUE(runtime.wait_idle(kLimit)) << "the delayed capture did not queue its request";
  pass();
  ASSERT_TRUE(stored(CaptureTrigger::EnterSend)) << "no capture after the send" << diagnostics();

  auto events = tl::list_events(config_dir, 0);
  ASSERT_TRUE(events) << events.error();
  for (const auto& e : *events) {
    EXPECT_EQ(e.app, chat_focus->app_name);
    EXPECT_EQ(e.window, "Team chat");
    auto jpeg = tl::read_store_image(config_dir, e.screenshot_path);
    ASSERT_TRUE(jpeg) << jpeg.error();
    EXPECT_EQ(jpeg->substr(0, 3), "\xFF\xD8\xFF");
    EXPECT_EQ(e.file_size, jpeg->size());
    EXPECT_GT(e.width, 100u);
    auto thumb = tl::read_store_image(config_dir, e.thumb_path);
    ASSERT_TRUE(thumb) << thumb.error();
    EXPECT_EQ(thumb->substr(0, 3), "\xFF\xD8\xFF");
  }
  auto episodes = total_recall::episodes::list_episodes(config_dir, 0);
  ASSERT_TRUE(episodes) << episodes.error();
  ASSERT_EQ(episodes->size(), 1u);
  EXPECT_EQ(episodes->front().events.size(), events->size());
  EXPECT_EQ(episodes->front().app, chat_focus->app_name);
  tap.request_stop();
}

// The answer of a page's command, parsed; null (with the text in `error`)
// when the command failed.
nlohmann::json answered(const std::string& answer, std::string& error) {
  if (answer.rfind("ok ", 0) == 0) return nlohmann::json::parse(answer.substr(3), nullptr, false);
  error = answer;
  return nullptr;
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(RecallDesktop, TheRunningProgramSignedInKeepsAWatchedChatsTypingAndSendInItsTimelineAndLearnsFromIt) {
  constexpr std::string_view kToken = "session-token-1";
  test_support::HttpServer account;
  account.answer("/v1/identity/link", 200, "{}");
  account.answer("/auth/me", 200, R"({"user":{"id":"u1","displayName":"Ann"}})");
  account.answer("/memberships/my", 200, R"({"tier":"pro","isVip":true})");

  std::unique_ptr<test_support::SecretServiceDaemon> keyring;
  std::string keyring_skip;
  test_support::DictationDesktop desktop;
  test_support::DictationDesktop::Setup setup;
  setup.session_bus = true;
  setup.helper = {"Team chat", "plinva-chat", "PlinvaChat", "--send"};
  // A user who signed in before: the token in the desktop's secret service,
  // where the program's own secret-store layer put it.
  test_support::TempDir keyring_dir;
  setup.before_program = [&](const std::vector<std::string>&) -> std::string {
    const auto knowledge = desktop.config_dir() / "memory" / "knowledge";
    std::filesystem::create_directories(knowledge);
    std::ofstream(knowledge / "Projects.md") << "# Projects\n\n## Atlas\nShips in spring.\n";
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    keyring = std::make_unique<test_support::SecretServiceDaemon>(bus ? bus : "", keyring_dir.path());
    if (!keyring->skip_reason().empty()) {
      keyring_skip = keyring->skip_reason();
      return keyring_skip;
    }
    secure_storage::TokenStore tokens(platform::linux_secrets::make_secret_store(
        std::string(build_info::bundle_identifier()), "session_token",
        std::string(edition::kProductName) + " sign-in"));
    if (auto stored = tokens.store_token(kToken); !stored) return "storing the token: " + stored.error();
    return {};
  };
  desktop.set_up(setup);

  // The vision model learning asks: the voice assistant's, on loopback.
  test_support::ModelServer model;
  nlohmann::json config = test_support::DictationDesktop::base_config();
  config["ai"]["input_assistant"] = {{"provider", "openai_compatible"}};
  config["ai"]["providers"]["openai_compatible"] = {
      {"enabled", true}, {"endpoint", model.base_url()}, {"api_key", "test-key"}, {"model", "vision-model"}};
  config["account_service_url"] = account.base_url();
  config["auth"] = {{"user", {{"id", "u1"}, {"displayName", "Ann"}}}};
  config["ai"]["memory_learning"] = {{"application_status", "approved"}, {"application_submitted_at", 1765000000000}};
  auto error = desktop.start(config);
  if (!keyring_skip.empty()) GTEST_SKIP() << keyring_skip;
  if (desktop.skipped()) GTEST_SKIP() << error;
  ASSERT_EQ(error, "");

  // The program found the session: it links the install to it on the
  // account service the configuration names.
  ASSERT_TRUE(account.wait_for_requests(1)) << desktop.diagnostics();
  ASSERT_TRUE(test_support::wait_until([&] { return !account.requests("/v1/identity/link").empty(); }))
      << desktop.diagnostics();
  EXPECT_EQ(account.requests("/v1/identity/link").at(0).header("authorization"), "Bearer " + std::string(kToken));

  // The user picks the chat as the app to watch, by what the desktop tells
  // of its window, and switches recall on: the recall page saves the whole
  // configuration with both.
  auto built = platform::x11::make_desktop(std::make_shared<rt::SystemClock>());
  ASSERT_FALSE(built.unavailable) << *built.unavailable;
  std::optional<config::FocusInfo> chat;
  ASSERT_TRUE(test_support::wait_until([&] {
    auto focus = built.desktop.focus->frontmost_focus();
    if (focus && focus->window_title == "Team chat") chat = *focus;
    return chat.has_value();
  })) << "the chat never held the focus" << desktop.diagnostics();
  std::string failed;
  nlohmann::json current = answered(desktop.invoke("get_config"), failed);
  ASSERT_TRUE(current.is_object()) << failed;
  auto& learning = current["ai"]["memory_learning"];
  learning["custom_apps"] = {{{"id", "chat"}, {"label", "Team chat"}, {"app_name", chat->app_name},
                              {"bundle_id", chat->app_bundle_id.value_or("")}}};
  learning["enabled_apps"] = {"custom:chat"};
  learning["total_recall_enabled"] = true;
  nlohmann::json save = {{"config", current}, {"source", "settings.recall"}};
  ASSERT_EQ(desktop.invoke("save_config", save.dump()), "ok null") << desktop.diagnostics();
  nlohmann::json saved = answered(desktop.invoke("get_config"), failed);
  ASSERT_EQ(saved["ai"]["memory_learning"]["total_recall_enabled"], true) << "signed in and approved: it stays on";

  const std::filesystem::path root = desktop.config_dir() / "memory" / ".total-recall";
  auto events = [&] {
    nlohmann::json listed = answered(desktop.invoke("list_total_recall_events", R"({"limit":100})"), failed);
    return listed.is_array() ? listed : nlohmann::json::array();
  };
  auto has_trigger = [&](std::string_view trigger) {
    for (const auto& e : events()) {
      if (e.value("trigger", "") == trigger) return true;
    }
    return false;
  };
  // The chat window holds the focus: the observer captures it.
  ASSERT_TRUE(test_support::wait_until([&] { return !events().empty(); }, desktop.kLimit))
      << "nothing captured" << desktop.diagnostics();

  // The user types a message; once it shows, sends it with Return.
  desktop.tap_keys({XK_h, XK_e, XK_l, XK_l, XK_o, XK_space, XK_t, XK_h, XK_e, XK_r, XK_e});
  ASSERT_TRUE(test_support::wait_until([&] { return desktop.ask_helper("text") == R"(text "hello there")"; }))
      << desktop.ask_helper("text");
  desktop.tap_keys({XK_Return});
  ASSERT_TRUE(test_support::wait_until([&] { return desktop.ask_helper("sent") == R"(sent ["hello there"])"; }));
  ASSERT_TRUE(test_support::wait_until([&] { return has_trigger("enter_send"); }, desktop.kLimit))
      << events().dump() << desktop.diagnostics();

  nlohmann::json listed = events();
  ASSERT_GE(listed.size(), 2u) << listed.dump();
  for (const auto& e : listed) {
    EXPECT_EQ(e.value("window", ""), "Team chat") << e.dump();
    for (const char* key : {"screenshot_path", "thumb_path"}) {
      const std::string path = e.value(key, "");
      nlohmann::json bytes = answered(desktop.invoke("get_total_recall_image", nlohmann::json{{"path", path}}.dump()),
                                      failed);
      ASSERT_TRUE(bytes.is_array() && bytes.size() > 3) << key << " " << path << ": " << failed;
      EXPECT_EQ(bytes[0], 0xFF);
      EXPECT_EQ(bytes[1], 0xD8);
      EXPECT_EQ(bytes[2], 0xFF);
    }
  }
  nlohmann::json episodes = answered(desktop.invoke("list_total_recall_episodes", R"({"limit":10})"), failed);
  ASSERT_TRUE(episodes.is_array()) << failed;
  ASSERT_EQ(episodes.size(), 1u) << episodes.dump();

  // Everything the store holds is the user's alone.
  std::size_t files = 0;
  EXPECT_EQ(mode_of(root), 0700u);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_directory()) {
      EXPECT_EQ(mode_of(entry.path()), 0700u) << entry.path();
    } else {
      ++files;
      EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
    }
  }
  EXPECT_GE(files, 2 * listed.size()) << "a JPEG and a thumbnail for every event";

  // The user has the stretch learned: the model, shown its screenshots, adds
  // what was sent to a knowledge note with the send as evidence and writes the
  // summary the run asks for.
  std::string sent_id;
  for (const auto& e : listed) {
    if (e.value("trigger", "") == "enter_send") sent_id = e.value("id", "");
  }
  ASSERT_FALSE(sent_id.empty()) << listed.dump();
  model.respond_with([&](const nlohmann::json& body) {
    const std::string user = body["messages"][1]["content"][0]["text"].get<std::string>();
    auto field = [&](std::string_view key) {
      auto at = user.find(std::string(key) + ": ");
      auto end = user.find('\n', at);
      return user.substr(at + key.size() + 2, end - at - key.size() - 2);
    };
    std::size_t answered_tools = 0;
    for (const auto& m : body["messages"]) answered_tools += m["role"] == "tool" ? 1 : 0;
    if (answered_tools == 0) {
      return test_support::ModelReply::with_tool_calls({test_support::ScriptedToolCall{
          "c1", "update_knowledge_note",
          nlohmann::json{{"segment_id", field("segment_id")},
                         {"target_document", "memory/knowledge/Projects.md"},
                         {"mode", "append"},
                         {"append_content", "## Atlas\nShips in spring.\nThe team was told: hello there."},
                         {"evidence_ids", {sent_id}},
                         {"confidence", 0.9},
                         {"risk", "low"},
                         {"reason", "The user sent it to the team chat."}}
              .dump(),
          std::nullopt}});
    }
    if (answered_tools == 1) {
      return test_support::ModelReply::with_tool_calls({test_support::ScriptedToolCall{
          "c2", "write_episode_summary",
          nlohmann::json{{"segment_id", field("segment_id")},
                         {"run_id", field("run_id")},
                         {"summary", "Greeted the team in the chat."}}
              .dump(),
          std::nullopt}});
    }
    return test_support::ModelReply::with_text("Learned.");
  });
  const std::string episode_id = episodes[0].value("id", "");
  nlohmann::json detail = answered(
      desktop.invoke("run_total_recall_episode_learning", nlohmann::json{{"episodeId", episode_id}}.dump()), failed);
  ASSERT_TRUE(detail.is_object()) << failed << desktop.diagnostics();
  EXPECT_EQ(detail["status"], "completed") << detail.dump();
  EXPECT_EQ(detail["summary"], "Greeted the team in the chat.");
  ASSERT_EQ(detail["candidates"].size(), 1u) << detail.dump();
  EXPECT_EQ(detail["candidates"][0]["status"], "held") << detail.dump();
  EXPECT_EQ(detail["candidates"][0]["evidence_ids"], nlohmann::json::array({sent_id}));
  auto calls = model.calls();
  ASSERT_EQ(calls.size(), 3u);
  std::size_t images = 0;
  for (const auto& part : calls[0].body["messages"][1]["content"]) images += part.value("type", "") == "image_url";
  EXPECT_GE(images, 2u) << "the screenshots of the stretch shown to the model";
  EXPECT_EQ(detail["input_stats"]["frames_used"], images);
  // What learning would write waits on the Memory page, by learning; the
  // note changes only with the user's yes there.
  const auto note = [&] {
    std::ifstream note_file(desktop.config_dir() / "memory" / "knowledge" / "Projects.md");
    std::stringstream text;
    text << note_file.rdbuf();
    return text.str();
  };
  EXPECT_EQ(note().find("The team was told: hello there."), std::string::npos) << note();
  nlohmann::json held = answered(desktop.invoke("list_held_memory_changes", "{}"), failed);
  ASSERT_EQ(held.size(), 1u) << held.dump() << failed;
  EXPECT_EQ(held[0]["by"], "learning");
  EXPECT_NE(held[0]["text"].get<std::string>().find("The team was told: hello there."), std::string::npos);
  (void)answered(desktop.invoke("accept_held_memory_change", nlohmann::json{{"id", held[0]["id"]}}.dump()), failed);
  EXPECT_EQ(failed, "") << failed;
  EXPECT_NE(note().find("The team was told: hello there."), std::string::npos) << note();
  nlohmann::json episode =
      answered(desktop.invoke("get_total_recall_episode", nlohmann::json{{"episodeId", episode_id}}.dump()), failed);
  EXPECT_EQ(episode["status"], "completed") << episode.dump() << failed;
  EXPECT_EQ(episode["run_id"], detail["run_id"]);
}

}  // namespace
