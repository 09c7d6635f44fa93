// One dictation through the real program, as a user makes it: on a private
// Xvfb desktop with a private PulseAudio server whose default source records
// what the test plays, the hotkey is pressed and held with XTest while a
// spoken clip plays, then released; the text must arrive in another
// application's text entry, the history must keep the record with its audio,
// and the pages must have heard the recording's events in order.
//
// Each case is one row: how the program recognises (and corrects) the speech,
// and the text that must arrive (and what the user is told when the
// correction is refused). The layout rows dictate a text that every keyboard
// layout gets wrong somewhere, typed or pasted, into a GTK entry or an
// xterm, before and after the layout is switched under the running program.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/edition.hpp"
#include "recording/recording_gateway.hpp"
#include "support/dictation_desktop.hpp"
#include "support/fake_speech.hpp"
#include "support/http_server.hpp"
#include "support/secret_service_daemon.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_server.hpp"
#include "support/x_selection.hpp"

namespace {

namespace fs = std::filesystem;

using test_support::DictationDesktop;

// The services on loopback that a case may point the program at.
struct Services {
  // A streaming speech service: whatever audio arrives, the finished
  // transcript is the next of `transcripts`.
  test_support::FakeSpeechService speech_service;
  test_support::WsServer& speech = speech_service.server();
  // An OpenAI-compatible chat service that corrects any text to "Hello, world.".
  test_support::HttpServer chat;
  // One that refuses the key.
  test_support::HttpServer refusing_chat;

  explicit Services(const std::string& transcript = "hello world") : Services(std::vector<std::string>{transcript}) {}
  explicit Services(std::vector<std::string> transcripts) : speech_service(std::move(transcripts)) {
    chat.answer("/v1/chat/completions", 200,
                nlohmann::json{{"choices", nlohmann::json::array({{{"finish_reason", "stop"},
                                                                   {"message", {{"role", "assistant"},
                                                                                {"content", "Hello, world."}}}}})}}
                    .dump(),
                {{"Content-Type", "application/json"}});
    refusing_chat.answer("/v1/chat/completions", 401,
                         R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}})",
                         {{"Content-Type", "application/json"}});
  }

  // The program's speech settings for the streaming service.
  void use_speech(nlohmann::json& config) const { speech_service.configure(config); }
};

struct DictationCase {
  std::string name;
  // Edits the configuration the program starts with.
  std::function<void(nlohmann::json& config, const Services& services)> configure;
  std::string expected_text;
  bool ai_enabled = false;
  // How often the program must have opened the speech service and asked the chat service.
  std::size_t speech_sessions = 0;
  std::size_t chat_requests = 0;
  // The correction is refused: the text goes in as recognised, with a card and a note.
  bool correction_refused = false;
};

std::ostream& operator<<(std::ostream& out, const DictationCase& c) { return out << c.name; }

// Correction on, by the OpenAI-compatible provider at `chat`.
void correct_with(nlohmann::json& c, const test_support::HttpServer& chat) {
  c["ai"]["correction"] = {{"enabled", true}, {"provider", "openai_compatible"}};
  c["ai"]["providers"]["openai_compatible"] = {
      {"enabled", true}, {"endpoint", chat.base_url() + "/v1"}, {"api_key", "test-key"}, {"model", "test-model"}};
}

const DictationCase kCases[] = {
    // The tiny local model answers "hello world" to any second of speech.
    {"LocalModel", [](nlohmann::json&, const Services&) {}, "hello world"},
    {"CloudService", [](nlohmann::json& c, const Services& services) { services.use_speech(c); }, "hello world",
     false, 1, 0},
    {"WithCorrection",
     [](nlohmann::json& c, const Services& services) { correct_with(c, services.chat); },
     "Hello, world.", true, 0, 1},
    {"CorrectionRefused",
     [](nlohmann::json& c, const Services& services) { correct_with(c, services.refusing_chat); },
     "hello world", true, 0, 0, true},
};

class Dictation : public ::testing::TestWithParam<DictationCase> {
 protected:
  void SetUp() override {
    nlohmann::json config = DictationDesktop::base_config();
    GetParam().configure(config, services_);
    auto error = desktop_.start(config);
    if (desktop_.skipped()) GTEST_SKIP() << error;
    ASSERT_EQ(error, "");
  }

  // Outlives the program, which may still speak to them as it stops.
  Services services_;
  DictationDesktop desktop_;
};

TEST_P(Dictation, HeldHotkeyAndSpeechPutTheTextIntoTheFocusedApplication) {
  // Ready, nothing sent yet: the network library is not loaded. With
  // correction on, the assistant takes the correction's provider, and its
  // warm-up opens the library 2 s after start on purpose, so only a loaded
  // machine's timing would decide what is mapped here.
  ASSERT_TRUE(desktop_.program_maps("libgtk-3")) << "the program's mappings were not read";
  if (!GetParam().ai_enabled) {
    EXPECT_FALSE(desktop_.program_maps("libcurl")) << "the program loaded libcurl before its first request";
  }
  ASSERT_EQ(desktop_.dictate(), "");
  // The program's own report first: a dictation that it dropped or heard
  // nothing in fails here at once, not after waiting out the bounds for a
  // text and a record that will never come.
  ASSERT_EQ(desktop_.wait_for_recognition(), "");

  const std::string& expected = GetParam().expected_text;
  std::string text;
  EXPECT_TRUE(desktop_.wait_for([&] { return (text = desktop_.entry_text()) == expected; }))
      << "the entry holds \"" << text << "\"" << desktop_.diagnostics();

  // The handling after recognition returns to idle before it writes the record.
  ASSERT_TRUE(desktop_.wait_for([&] { return desktop_.has_probe_line("event main recording-status-changed \"idle\""); }))
      << desktop_.diagnostics();
  ASSERT_TRUE(desktop_.wait_for([&] { return desktop_.has_probe_line("event main transcription-added"); }))
      << desktop_.diagnostics();
  EXPECT_EQ(desktop_.page_events(),
            (std::vector<std::string>{"backend-ready null", "recording-mode-changed \"press-hold\"",
                                      std::string("active-function-changed {\"aiEnabled\":") +
                                          (GetParam().ai_enabled ? "true" : "false") + ",\"function\":\"input\"}",
                                      "recording-status-changed \"recording\"",
                                      // Once as the stop is accepted, once as the capture has stopped.
                                      "recording-status-changed \"processing\"",
                                      "recording-status-changed \"processing\"", "recording-status-changed \"idle\"",
                                      "transcription-added"}))
      << desktop_.diagnostics();

  auto file = nlohmann::json::parse(test_support::slurp(desktop_.config_dir() / "transcriptions.json"), nullptr, false);
  ASSERT_TRUE(file.is_object() && file.contains("records")) << file.dump();
  const auto& history = file["records"];
  ASSERT_TRUE(history.is_array() && history.size() == 1) << file.dump();
  const auto& record = history[0];
  EXPECT_EQ(record.value("text", ""), expected);
  const std::string audio = record.value("audio_file", "");
  ASSERT_FALSE(audio.empty()) << record.dump();
  const fs::path audio_path = desktop_.config_dir() / audio;  // "recordings/<name>"
  ASSERT_TRUE(fs::exists(audio_path)) << audio_path << " " << record.dump();
  // More than a WAV header: a second of the recording at least.
  EXPECT_GT(fs::file_size(audio_path), 96000u);

  EXPECT_EQ(services_.speech.handshakes().size(), GetParam().speech_sessions);
  EXPECT_EQ(services_.chat.requests("/v1/chat/completions").size(), GetParam().chat_requests);
  if (GetParam().chat_requests > 0) {
    EXPECT_EQ(record.value("ai_corrected_text", ""), expected) << record.dump();
    EXPECT_TRUE(desktop_.program_maps("libcurl")) << "the correction's request went out without libcurl";
  }
  EXPECT_EQ(services_.refusing_chat.requests("/v1/chat/completions").size(), GetParam().correction_refused ? 1u : 0u);
  if (GetParam().correction_refused) {
    // Not silently uncorrected: the record says why and a card showed it.
    EXPECT_EQ(record.value("status", ""), "success") << record.dump();
    EXPECT_FALSE(record.contains("ai_corrected_text")) << record.dump();
    EXPECT_NE(record.value("error_message", "").find(edition::text("AI 校正没有完成", "AI correction did not finish")), std::string::npos)
        << record.dump();
    EXPECT_TRUE(desktop_.wait_for([&] { return desktop_.has_probe_line("event notification show-llm-error-notification"); }))
        << desktop_.diagnostics();
  } else {
    EXPECT_FALSE(record.contains("error_message")) << record.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Dictation, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DictationCase>& info) { return info.param.name; });

// What a layout gets wrong: @ { } [ ] on the third level, y and z, the
// digits under Shift (French), accents the layout has and those it has not,
// CJK that no layout has.
constexpr const char* kLayoutText = "Zebra yoghurt: 50 € @ {x} [1] <ä é ß ñ> 你好";

// What the record says of a text whose layout was switched while it was read.
const std::string kLayoutChangedNote(edition::text("输入时键盘布局发生了变化，请检查输入的文字",
                                                   "The keyboard layout changed while the text was typed; check it"));

struct LayoutCase {
  std::string name;
  DictationDesktop::Target target = DictationDesktop::Target::GtkEntry;
  // setxkbmap's arguments at start and for the switch while the program runs.
  std::vector<std::string> first_layout, second_layout;
  bool typed = false;  // else pasted
};

std::ostream& operator<<(std::ostream& out, const LayoutCase& c) { return out << c.name; }

const LayoutCase kLayoutCases[] = {
    {"GermanTyped", DictationDesktop::Target::GtkEntry, {"us"}, {"de"}, true},
    {"GermanPasted", DictationDesktop::Target::GtkEntry, {"us"}, {"de"}, false},
    {"FrenchTyped", DictationDesktop::Target::GtkEntry, {"de"}, {"fr"}, true},
    {"FrenchPasted", DictationDesktop::Target::GtkEntry, {"de"}, {"fr"}, false},
    {"XTermTyped", DictationDesktop::Target::XTerm, {"us"}, {"fr"}, true},
    {"XTermPasted", DictationDesktop::Target::XTerm, {"us"}, {"de"}, false},
};

class LayoutDictation : public ::testing::TestWithParam<LayoutCase> {
 protected:
  void SetUp() override {
    nlohmann::json config = DictationDesktop::base_config();
    services_.use_speech(config);
    config["use_direct_input"] = GetParam().typed;
    auto error = desktop_.start(config, GetParam().target, GetParam().first_layout);
    if (desktop_.skipped()) GTEST_SKIP() << error;
    ASSERT_EQ(error, "");
  }

  // One dictation, whose text must arrive whole and be kept in the history.
  void dictate_and_expect_text(std::size_t records) {
    ASSERT_TRUE(desktop_.set_entry_text(""));
    ASSERT_EQ(desktop_.dictate(), "");
    std::string text;
    EXPECT_TRUE(desktop_.wait_for([&] { return (text = desktop_.entry_text()) == kLayoutText; }))
        << "the target holds \"" << text << "\"" << desktop_.diagnostics();
    ASSERT_TRUE(desktop_.wait_for([&] { return desktop_.count_probe_lines("event main transcription-added") == records; }))
        << desktop_.diagnostics();
  }

  Services services_{kLayoutText};
  DictationDesktop desktop_;
};

TEST_P(LayoutDictation, TextArrivesWholeBeforeAndAfterTheLayoutIsSwitched) {
  dictate_and_expect_text(1);
  ASSERT_EQ(desktop_.set_layout(GetParam().second_layout), "");
  dictate_and_expect_text(2);

  auto file = nlohmann::json::parse(test_support::slurp(desktop_.config_dir() / "transcriptions.json"), nullptr, false);
  ASSERT_TRUE(file.is_object() && file.contains("records")) << file.dump();
  for (const auto& record : file["records"]) {
    EXPECT_EQ(record.value("text", ""), kLayoutText) << record.dump();
    // Switched between two texts, not while one was read.
    EXPECT_EQ(record.value("error_message", "").find(kLayoutChangedNote), std::string::npos) << record.dump();
  }
  EXPECT_EQ(services_.speech.handshakes().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, LayoutDictation, ::testing::ValuesIn(kLayoutCases),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

}  // namespace

namespace {

// The program starts before the sound server: a recording says the server
// cannot be reached (not that there is no microphone) and nothing is
// recorded; once the server is up, the next recording works.
TEST(DictationWithoutSoundServer, SaysTheServerCannotBeReachedThenRecordsOnceItIsUp) {
  DictationDesktop desktop;
  auto error = desktop.start(DictationDesktop::base_config(), DictationDesktop::Target::GtkEntry, {}, false);
  if (desktop.skipped()) GTEST_SKIP() << error;
  ASSERT_EQ(error, "");
  auto probe_has = [&](const std::string& text) {
    for (const auto& line : desktop.probe_lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  };
  desktop.hold_hotkey(true);
  EXPECT_TRUE(desktop.wait_for([&] { return probe_has("event main recording-error"); })) << desktop.diagnostics();
  desktop.hold_hotkey(false);
  EXPECT_TRUE(probe_has("recording-error " + nlohmann::json(std::string(recording::sound_server_unreachable_text())).dump()))
      << desktop.diagnostics();
  EXPECT_TRUE(desktop.wait_for([&] { return probe_has("show-sound-server-error-notification"); }))
      << desktop.diagnostics();
  EXPECT_FALSE(probe_has("No audio input device found"));
  EXPECT_FALSE(probe_has("show-device-error-notification"));

  ASSERT_EQ(desktop.start_sound_server(), "");
  ASSERT_EQ(desktop.dictate(), "");
  std::string text;
  EXPECT_TRUE(desktop.wait_for([&] { return (text = desktop.entry_text()) == "hello world"; }))
      << "the entry holds \"" << text << "\"" << desktop.diagnostics();
}

}  // namespace

namespace {

// The user ends the program while holding the hotkey and speaking, by each
// way it can be ended: what was said is still recognised and kept in the
// history with its audio, and the program exits, cleanly.
struct EndCase {
  std::string name;
  std::function<bool(DictationDesktop&)> end;
};

std::ostream& operator<<(std::ostream& out, const EndCase& c) { return out << c.name; }

const EndCase kEndCases[] = {
    {"TrayQuit", [](DictationDesktop& d) { return d.choose_tray_item("quit"); }},
    {"QuitCommand", [](DictationDesktop& d) { return d.send_invoke("quit_app"); }},
    {"SessionLogout", [](DictationDesktop& d) { return d.signal_program(SIGTERM); }},
};

class EndWhileDictating : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndWhileDictating, KeepsWhatWasSaidWithItsAudioThenExits) {
  DictationDesktop desktop;
  auto error = desktop.start(DictationDesktop::base_config());
  if (desktop.skipped()) GTEST_SKIP() << error;
  ASSERT_EQ(error, "");

  ASSERT_EQ(desktop.speak_holding(), "");
  const bool ended = GetParam().end(desktop);
  const auto code = desktop.wait_program_exit();
  // The hand leaves the key only once the program has gone.
  desktop.hold_hotkey(false);
  ASSERT_TRUE(ended) << desktop.diagnostics();
  ASSERT_EQ(code, 0) << desktop.diagnostics();

  auto file = nlohmann::json::parse(test_support::slurp(desktop.config_dir() / "transcriptions.json"), nullptr, false);
  ASSERT_TRUE(file.is_object() && file.contains("records")) << file.dump() << desktop.diagnostics();
  const auto& history = file["records"];
  ASSERT_TRUE(history.is_array() && history.size() == 1) << file.dump();
  const auto& record = history[0];
  EXPECT_EQ(record.value("status", ""), "success") << record.dump();
  EXPECT_EQ(record.value("text", ""), "hello world") << record.dump();
  const std::string audio = record.value("audio_file", "");
  ASSERT_FALSE(audio.empty()) << record.dump();
  const fs::path audio_path = desktop.config_dir() / audio;
  ASSERT_TRUE(fs::exists(audio_path)) << audio_path << " " << record.dump();
  EXPECT_GT(fs::file_size(audio_path), 96000u);
}

INSTANTIATE_TEST_SUITE_P(Ways, EndWhileDictating, ::testing::ValuesIn(kEndCases),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

}  // namespace

namespace {

// A card on a desktop without a compositor: the opaque window is as tall as
// the card's text and buttons, not a tall white block, and its bottom edge
// stays just above the recording overlay.
TEST(NotificationWindow, WithoutACompositorIsAsTallAsItsCard) {
  DictationDesktop desktop;
  auto error = desktop.start(DictationDesktop::base_config());
  if (desktop.skipped()) GTEST_SKIP() << error;
  ASSERT_EQ(error, "");
  EXPECT_EQ(desktop.invoke("show_notification_window", R"({"notificationType":"asr-not-configured"})"), "ok null")
      << desktop.diagnostics();
  // Read once the program has seen the server put the card where, and as
  // large as, it last asked: a card fitted to its text is moved to keep its
  // foot in place.
  const auto last_placed = [&] {
    std::string placed;
    for (const auto& line : desktop.probe_lines()) {
      if (line.rfind("placed notification ", 0) == 0) placed = line;
    }
    return placed;
  };
  std::optional<std::array<int, 4>> card;
  ASSERT_TRUE(desktop.wait_for([&] {
    card = desktop.window_frame("Notification");
    return card && (*card)[3] < 300 &&
           last_placed() == fmt::format("placed notification {} {} {}x{}", (*card)[0], (*card)[1], (*card)[2], (*card)[3]);
  })) << (card ? (*card)[3] : -1) << desktop.diagnostics();
  EXPECT_GT((*card)[3], 60);
  EXPECT_EQ((*card)[2], 400);
  auto overlay = desktop.window_frame("Recording");
  if (overlay) {
    // The core puts the card's foot one point above the overlay's top.
    EXPECT_EQ((*card)[1] + (*card)[3], (*overlay)[1] - 1) << desktop.diagnostics();
  }
}

// The personal preference typed on the Dictionary page is what the
// correction's model is asked to follow: it reaches the request the loopback
// chat service receives.
TEST(PersonalPreference, TypedOnTheDictionaryPageReachesTheCorrectionPrompt) {
  Services services;
  nlohmann::json config = DictationDesktop::base_config();
  correct_with(config, services.chat);
  DictationDesktop desktop;
  auto error = desktop.start(config);
  if (desktop.skipped()) GTEST_SKIP() << error;
  ASSERT_EQ(error, "");

  const std::string type = R"JS((async () => {
    const until = async (find) => {
      for (let i = 0; i < 400; i++) {
        const found = find();
        if (found) return found;
        await new Promise((done) => setTimeout(done, 50));
      }
      return null;
    };
    location.hash = "#/dictionary";
    const field = await until(() => document.querySelector("[data-testid=preference-text]"));
    if (!field) return "no preference field";
    field.value = "Always use British spelling.";
    field.dispatchEvent(new Event("input", { bubbles: true }));
    await new Promise((done) => setTimeout(done, 100));
    field.dispatchEvent(new FocusEvent("blur"));
    return "typed";
  })())JS";
  ASSERT_EQ(desktop.run_in_page("main", type), "ok \"typed\"") << desktop.diagnostics();
  const auto style = desktop.config_dir() / "memory" / "style.md";
  ASSERT_TRUE(desktop.wait_for([&] {
    return test_support::slurp(style).find("Always use British spelling.") != std::string::npos;
  })) << test_support::slurp(style) << desktop.diagnostics();

  ASSERT_EQ(desktop.dictate(), "");
  ASSERT_EQ(desktop.wait_for_recognition(), "");
  EXPECT_TRUE(desktop.wait_for([&] { return desktop.entry_text() == "Hello, world."; })) << desktop.diagnostics();
  const auto requests = services.chat.requests("/v1/chat/completions");
  ASSERT_EQ(requests.size(), 1u) << desktop.diagnostics();
  const auto body = nlohmann::json::parse(requests[0].body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << requests[0].body;
  const std::string system = body["messages"][0].value("content", "");
  EXPECT_NE(system.find("# Personal Preferences"), std::string::npos) << system;
  EXPECT_NE(system.find("Always use British spelling."), std::string::npos) << system;
}

// A user on the default one-key layout (short press dictates, a long press
// asks the assistant) picks "two hotkeys" on the Hotkeys page: the page shows
// Right Control as the hold key, config.json keeps the choice, and after a
// restart holding Right Control dictates.
TEST(TwoHotkeyLayout, ChosenOnTheHotkeysPageDictatesOnHoldAfterARestart) {
  nlohmann::json config = DictationDesktop::base_config();
  config["unified_hotkey_mode"] = "ShortPressRecord";
  config["short_press_action"] = "VoiceInput";
  config["long_press_action"] = "VoiceAssistant";
  DictationDesktop desktop;
  auto error = desktop.start(config);
  if (desktop.skipped()) GTEST_SKIP() << error;
  ASSERT_EQ(error, "");

  const std::string choose = R"JS((async () => {
    const until = async (find) => {
      for (let i = 0; i < 400; i++) {
        const found = find();
        if (found) return found;
        await new Promise((done) => setTimeout(done, 50));
      }
      return null;
    };
    location.hash = "#/hotkeys";
    const select = await until(() => document.querySelector("[data-testid=hotkey-mode]"));
    if (!select) return "no layout choice";
    select.value = "dual";
    select.dispatchEvent(new Event("change", { bubbles: true }));
    const hold = await until(() => document.querySelector("#hotkey-recording_hotkey"));
    return hold ? hold.textContent : "no hold key shown";
  })())JS";
  EXPECT_EQ(desktop.run_in_page("main", choose), edition::text("ok \"右 Ctrl\"", "ok \"Right Ctrl\"")) << desktop.diagnostics();
  const auto stored = [&] {
    return nlohmann::json::parse(test_support::slurp(desktop.config_dir() / "config.json"), nullptr, false);
  };
  ASSERT_TRUE(desktop.wait_for([&] {
    auto c = stored();
    return c.is_object() && c.contains("unified_hotkey_mode") && c["unified_hotkey_mode"].is_null();
  })) << stored().dump() << desktop.diagnostics();
  EXPECT_EQ(stored()["recording_hotkey"]["keys"], nlohmann::json::array({"RControl"})) << stored().dump();
  EXPECT_EQ(desktop.program_log().find("Ignoring stale hotkey snapshot"), std::string::npos) << desktop.diagnostics();

  ASSERT_EQ(desktop.restart_program(), "");
  EXPECT_TRUE(stored()["unified_hotkey_mode"].is_null()) << stored().dump();
  ASSERT_EQ(desktop.dictate(), "");
  ASSERT_EQ(desktop.wait_for_recognition(), "");
  EXPECT_TRUE(desktop.wait_for([&] { return desktop.entry_text() == "hello world"; })) << desktop.diagnostics();
  ASSERT_TRUE(desktop.wait_for([&] { return desktop.has_probe_line("event main transcription-added"); }))
      << desktop.diagnostics();
  auto history = nlohmann::json::parse(test_support::slurp(desktop.config_dir() / "transcriptions.json"), nullptr, false);
  ASSERT_TRUE(history.is_object() && history["records"].size() == 1) << history.dump();
  EXPECT_EQ(history["records"][0].value("record_type", ""), "voice_input") << history.dump();
}

std::string stored_device(const DictationDesktop& desktop) {
  auto stored = nlohmann::json::parse(test_support::slurp(desktop.config_dir() / "config.json"), nullptr, false);
  return stored.is_object() ? stored.value("audio_device", std::string()) : std::string();
}

// A microphone plugged in, chosen on the Microphone page, recorded with and
// unplugged: the choice is stored, the recording comes from it, and once it
// is gone the program goes back to the automatic choice, in config.json too,
// and the next dictation records from that.
TEST(MicrophoneChoice, AChosenMicrophoneIsStoredRecordedFromAndRevertedWhenItGoes) {
  DictationDesktop desktop;
  auto error = desktop.start(DictationDesktop::base_config());
  if (desktop.skipped()) GTEST_SKIP() << error;
  ASSERT_EQ(error, "");

  // Hears what the default microphone hears: what the test plays.
  auto loaded = desktop.pulse("pactl", {"load-module", "module-remap-source", "source_name=extmic",
                                        "master=testsink.monitor", "source_properties=device.description=ExtMic"});
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->exit_code, 0) << loaded->stderr_text;
  std::string module = loaded->stdout_text;
  while (!module.empty() && (module.back() == '\n' || module.back() == ' ')) module.pop_back();
  ASSERT_TRUE(desktop.wait_for([&] {
    auto listed = desktop.invoke("list_audio_devices");
    return listed.rfind("ok ", 0) == 0 && listed.find("\"ExtMic\"") != std::string::npos;
  })) << desktop.diagnostics();

  EXPECT_EQ(desktop.invoke("set_audio_device", R"({"deviceId":"ExtMic"})"), "ok null") << desktop.diagnostics();
  EXPECT_EQ(stored_device(desktop), "ExtMic");

  ASSERT_EQ(desktop.dictate(), "");
  ASSERT_EQ(desktop.wait_for_recognition(), "");
  EXPECT_TRUE(desktop.wait_for([&] { return desktop.entry_text() == "hello world"; })) << desktop.diagnostics();
  // The microphone's stream is open from the start: the choice switches it.
  const std::string log = desktop.program_log();
  EXPECT_TRUE(log.find("[Audio] Recording with: ExtMic") != std::string::npos ||
              log.find("[Audio] Switching device to: ExtMic (resolved: ExtMic)") != std::string::npos)
      << desktop.diagnostics();
  ASSERT_TRUE(desktop.wait_for([&] { return desktop.has_probe_line("event main transcription-added"); }))
      << desktop.diagnostics();

  auto unloaded = desktop.pulse("pactl", {"unload-module", module});
  ASSERT_TRUE(unloaded && unloaded->exit_code == 0);
  ASSERT_TRUE(desktop.wait_for([&] { return stored_device(desktop) == "system"; }))
      << stored_device(desktop) << desktop.diagnostics();
  auto config = desktop.invoke("get_config");
  ASSERT_EQ(config.rfind("ok ", 0), 0u) << config;
  EXPECT_NE(config.find("\"audio_device\":\"system\""), std::string::npos) << config;

  ASSERT_TRUE(desktop.set_entry_text(""));
  const std::size_t before = desktop.count_probe_lines("event main transcription-added");
  ASSERT_EQ(desktop.dictate(), "");
  ASSERT_EQ(desktop.wait_for_recognition(), "");
  EXPECT_TRUE(desktop.wait_for([&] { return desktop.entry_text() == "hello world"; })) << desktop.diagnostics();
  ASSERT_TRUE(desktop.wait_for([&] { return desktop.count_probe_lines("event main transcription-added") > before; }))
      << desktop.diagnostics();
}

}  // namespace

namespace {

// The program's log, read for when it says the microphone records, when the
// recording was stopped and how much it captured.
struct CaptureReport {
  std::optional<std::int64_t> started_ms, stopped_ms;
  std::optional<std::uint64_t> samples;
};

CaptureReport last_capture(const DictationDesktop& desktop) {
  CaptureReport report;
  std::istringstream log(desktop.program_log());
  for (std::string line; std::getline(log, line);) {
    if (line.find("[Recording] Capture started") != std::string::npos) report.started_ms = DictationDesktop::log_time_ms(line);
    if (line.find("] Recording stopped - source:") != std::string::npos) report.stopped_ms = DictationDesktop::log_time_ms(line);
    if (auto at = line.find("[Audio] Stopped: "); at != std::string::npos) {
      report.samples = std::stoull(line.substr(at + std::strlen("[Audio] Stopped: ")));
    }
  }
  return report;
}

// The first dictation after each of several starts: once the program says
// that it records, what is said is in the recording, to the release. (A
// sound server retimes itself for a stream it has just been given and
// delivered nothing to the first recording for up to two seconds.)
TEST(FirstDictationAfterAStart, RecordsFromTheMomentTheProgramSaysItRecordsToTheRelease) {
  constexpr int kStarts = 4;
  for (int start = 0; start < kStarts; ++start) {
    SCOPED_TRACE("start " + std::to_string(start + 1));
    DictationDesktop desktop;
    auto error = desktop.start(DictationDesktop::base_config());
    if (desktop.skipped()) GTEST_SKIP() << error;
    ASSERT_EQ(error, "");
    ASSERT_EQ(desktop.dictate(), "");
    ASSERT_EQ(desktop.wait_for_recognition(), "");
    ASSERT_TRUE(desktop.wait_for([&] { return last_capture(desktop).samples.has_value(); })) << desktop.diagnostics();
    const auto report = last_capture(desktop);
    ASSERT_TRUE(report.started_ms && report.stopped_ms) << desktop.diagnostics();
    const std::int64_t held_ms = *report.stopped_ms - *report.started_ms;
    const auto captured_ms = static_cast<std::int64_t>(*report.samples * 1000 / 48000);
    // A piece of the server's delivery (25 ms) and the log's own rounding.
    EXPECT_GE(captured_ms, held_ms - 150) << "captured " << captured_ms << " ms of " << held_ms << " ms"
                                          << desktop.diagnostics();
  }
}

// The microphone delivers nothing (the sound server suspended it) while the
// user holds the hotkey and speaks for seconds: not a short recording to drop
// in silence, but a card that says so and a record in the history.
TEST(IncompleteCapture, AHeldRecordingThatCapturedAlmostNothingIsShownOnACardAndKept) {
  DictationDesktop desktop;
  auto error = desktop.start(DictationDesktop::base_config());
  if (desktop.skipped()) GTEST_SKIP() << error;
  ASSERT_EQ(error, "");
  auto suspended = desktop.pulse("pactl", {"suspend-source", "loopmic", "1"});
  ASSERT_TRUE(suspended && suspended->exit_code == 0) << (suspended ? suspended->stderr_text : suspended.error());
  ASSERT_EQ(desktop.dictate(), "");
  EXPECT_TRUE(desktop.wait_for([&] { return desktop.has_probe_line("event notification show-capture-incomplete-notification"); }))
      << desktop.diagnostics();
  ASSERT_TRUE(desktop.wait_for([&] { return desktop.has_probe_line("event main transcription-added"); }))
      << desktop.diagnostics();
  EXPECT_EQ(desktop.program_log().find("Discarding short recording"), std::string::npos) << desktop.diagnostics();
  auto file = nlohmann::json::parse(test_support::slurp(desktop.config_dir() / "transcriptions.json"), nullptr, false);
  ASSERT_TRUE(file.is_object() && file.contains("records") && file["records"].size() == 1) << file.dump();
  const auto& record = file["records"][0];
  EXPECT_EQ(record.value("status", ""), "error") << record.dump();
  EXPECT_NE(record.value("error_message", "").find(edition::text("麦克风只录到", "The microphone recorded only")),
            std::string::npos)
      << record.dump();
}

}  // namespace

namespace {

// Typed dictations: one typed while the text before is still going in, and a
// text of more characters that the layout lacks than there are spare key
// codes, typed into a terminal again and again.
std::string long_text() {
  const std::string sentence = "Every dictation goes in whole and in order, even when another follows it closely. ";
  std::string text;
  while (text.size() < 2000) text += sentence;
  text.resize(2000);
  while (text.back() == ' ') text.pop_back();
  return text;
}

// 56 distinct characters no Latin layout has.
const std::string kCjk56 =
    "天地玄黄宇宙洪荒日月盈昃辰宿列张寒来暑往秋收冬藏闰余成岁律吕调阳云腾致雨露结为霜金生丽水玉出昆冈剑号巨阙珠称夜光";
// The first 28 of them: more than there are spare key codes, fewer than one
// text binds codes for.
const std::string kCjk28 = kCjk56.substr(0, 28 * 3);

nlohmann::json typed_config(const Services& services) {
  nlohmann::json config = DictationDesktop::base_config();
  services.use_speech(config);
  config["use_direct_input"] = true;
  return config;
}

nlohmann::json history(const DictationDesktop& desktop) {
  auto file = nlohmann::json::parse(test_support::slurp(desktop.config_dir() / "transcriptions.json"), nullptr, false);
  return file.is_object() && file.contains("records") ? file["records"] : nlohmann::json::array();
}

TEST(TypedDictation, ASecondDictationWhileALongTextIsTypedGoesInAfterItWhole) {
  const std::string first = long_text(), second = "and then one more sentence";
  Services services(std::vector<std::string>{first, second});
  DictationDesktop desktop;
  auto error = desktop.start(typed_config(services), DictationDesktop::Target::XTerm);
  if (desktop.skipped()) GTEST_SKIP() << error;
  ASSERT_EQ(error, "");
  ASSERT_EQ(desktop.dictate(), "");
  // The next dictation begins as soon as the first text starts to arrive.
  ASSERT_TRUE(desktop.wait_for([&] { return !desktop.entry_text().empty(); })) << desktop.diagnostics();
  ASSERT_EQ(desktop.dictate_briefly(), "");
  std::string text;
  EXPECT_TRUE(desktop.wait_for([&] { return (text = desktop.entry_text()).size() >= first.size() + second.size(); }))
      << desktop.diagnostics();
  EXPECT_EQ(text, first + second) << desktop.diagnostics();
  ASSERT_TRUE(desktop.wait_for([&] { return history(desktop).size() == 2; })) << desktop.diagnostics();
}

struct CjkCase {
  std::string name;
  DictationDesktop::Target target;
  int dictations;
  // Whether the application can show that it read the keys typed (it
  // answers pings): the whole text is typed; otherwise the rest past the
  // spare key codes is pasted, and the record says so.
  bool all_typed;
};

std::ostream& operator<<(std::ostream& out, const CjkCase& c) { return out << c.name; }

class CjkTyping : public ::testing::TestWithParam<CjkCase> {};

TEST_P(CjkTyping, MoreDistinctCharactersThanSpareKeyCodesArriveExactlyEveryTime) {
  Services services(kCjk28);
  DictationDesktop desktop;
  auto error = desktop.start(typed_config(services), GetParam().target);
  if (desktop.skipped()) GTEST_SKIP() << error;
  ASSERT_EQ(error, "");
  for (int i = 1; i <= GetParam().dictations; ++i) {
    SCOPED_TRACE("dictation " + std::to_string(i));
    ASSERT_TRUE(desktop.set_entry_text(""));
    ASSERT_EQ(desktop.dictate(), "");
    std::string text;
    EXPECT_TRUE(desktop.wait_for([&] { return (text = desktop.entry_text()).size() >= kCjk28.size(); }))
        << desktop.diagnostics();
    EXPECT_EQ(text, kCjk28) << desktop.diagnostics();
    ASSERT_TRUE(desktop.wait_for([&] { return history(desktop).size() == static_cast<std::size_t>(i); }))
        << desktop.diagnostics();
  }
  const std::string pasted_note(edition::text("其余部分改为粘贴", "the rest pasted"));
  for (const auto& record : history(desktop)) {
    EXPECT_EQ(record.value("text", ""), kCjk28);
    const bool noted = record.value("error_message", "").find(pasted_note) != std::string::npos;
    EXPECT_EQ(noted, !GetParam().all_typed) << record.dump();
    // The spare codes' own bindings are no layout change.
    EXPECT_EQ(record.value("error_message", "").find(kLayoutChangedNote), std::string::npos) << record.dump();
  }
}

// A long text of characters outside the layout, as much Chinese is: each
// spare code binding is a keyboard map change that every application on the
// desktop (the window manager first) takes in, so past the bound the rest is
// pasted, and the record says why; the whole text arrives.
TEST(LongCjkTyping, PastTheBoundOfMapChangesTheRestIsPastedAndTheRecordSaysWhy) {
  std::string text;
  for (std::size_t i = 0; i < 1900; ++i) {
    // 48 distinct characters in a changing order.
    const std::size_t k = (i * 7 + i / 48) % 48;
    text += kCjk56.substr(k * 3, 3);
  }
  Services services(text);
  DictationDesktop desktop;
  auto error = desktop.start(typed_config(services), DictationDesktop::Target::GtkEntry);
  if (desktop.skipped()) GTEST_SKIP() << error;
  ASSERT_EQ(error, "");
  ASSERT_EQ(desktop.dictate(), "");
  std::string arrived;
  EXPECT_TRUE(desktop.wait_for([&] { return (arrived = desktop.entry_text()).size() >= text.size(); }))
      << desktop.diagnostics();
  EXPECT_EQ(arrived, text);
  ASSERT_TRUE(desktop.wait_for([&] { return history(desktop).size() == 1; })) << desktop.diagnostics();
  const auto record = history(desktop)[0];
  EXPECT_EQ(record.value("text", ""), text);
  const std::string why(edition::text("键盘布局之外的字符太多", "more characters outside the keyboard layout"));
  EXPECT_NE(record.value("error_message", "").find(why), std::string::npos) << record.dump();
}

INSTANTIATE_TEST_SUITE_P(Targets, CjkTyping,
                         ::testing::Values(CjkCase{"XTerm", DictationDesktop::Target::XTerm, 10, false},
                                           CjkCase{"GtkEntry", DictationDesktop::Target::GtkEntry, 3, true}),
                         [](const ::testing::TestParamInfo<CjkCase>& info) { return info.param.name; });

}  // namespace

namespace {

// A toggle recording (a short press of the hotkey starts it) cancelled with
// Escape the moment the program shows it records: the cancel happens, and
// the terminal, which writes every byte it gets, never gets the Escape.
TEST(ToggleRecording, EscapeCancelsItAndNeverReachesTheFocusedTerminal) {
  nlohmann::json config = DictationDesktop::base_config();
  config["short_press_action"] = "VoiceInput";
  DictationDesktop desktop;
  auto error = desktop.start(config, DictationDesktop::Target::XTerm);
  if (desktop.skipped()) GTEST_SKIP() << error;
  ASSERT_EQ(error, "");
  const std::string recording = "event main recording-status-changed \"recording\"";
  const std::string toggle = "event main recording-mode-changed \"toggle\"";
  auto ended = [&] {
    return desktop.count_probe_lines("event main recording-status-changed \"cancelled\"") +
           desktop.count_probe_lines("event main recording-status-changed \"idle\"");
  };
  constexpr int kTries = 20;
  int toggles = 0;
  for (int attempt = 1; toggles < kTries; ++attempt) {
    // A loaded machine may hold this test up between press and release past
    // the long press: the server then saw a long press, and the program
    // rightly records until the release.
    ASSERT_LE(attempt, 2 * kTries) << "most presses reached the server as long ones" << desktop.diagnostics();
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const std::size_t started = desktop.count_probe_lines(recording), toggled = desktop.count_probe_lines(toggle),
                      ends = ended();
    desktop.hold_hotkey(true);
    desktop.hold_hotkey(false);
    ASSERT_TRUE(desktop.wait_for([&] { return desktop.count_probe_lines(recording) > started; }))
        << desktop.diagnostics();
    const bool toggled_now = desktop.count_probe_lines(toggle) > toggled;
    if (toggled_now) {
      ++toggles;
      desktop.press_escape();
    }
    ASSERT_TRUE(desktop.wait_for([&] { return ended() > ends; })) << desktop.diagnostics();
    // The next start comes after the gateway's debounce, paced by real output.
    ASSERT_EQ(desktop.play_brief_clip(), "");
    // Checked at each try, so that a failure shows the log of the try it was.
    ASSERT_EQ(desktop.entry_text().find('\x1b'), std::string::npos) << "Escape reached the terminal"
                                                                      << desktop.diagnostics();
  }
}

}  // namespace

namespace {

// A paste into xterm goes through the primary selection, which holds what the
// user selected last: once the text is in, the user's selection is back.
TEST(PastedDictation, TheUsersPrimarySelectionIsBackAfterAPasteIntoAnXterm) {
  Services services;
  nlohmann::json config = DictationDesktop::base_config();
  services.use_speech(config);
  DictationDesktop desktop;
  auto error = desktop.start(config, DictationDesktop::Target::XTerm);
  if (desktop.skipped()) GTEST_SKIP() << error;
  ASSERT_EQ(error, "");
  const std::string selected = "what the user selected";
  test_support::SelectionOwner user(desktop.display(), "PRIMARY", selected);
  ASSERT_TRUE(user.owned());
  ASSERT_EQ(desktop.dictate(), "");
  std::string text;
  EXPECT_TRUE(desktop.wait_for([&] { return (text = desktop.entry_text()) == "hello world"; }))
      << "the terminal holds \"" << text << "\"" << desktop.diagnostics();
  std::optional<std::string> primary;
  EXPECT_TRUE(desktop.wait_for([&] { return (primary = test_support::selection_text(desktop.display(), "PRIMARY")) == selected; }))
      << "the primary selection holds \"" << primary.value_or("(nothing)") << "\"" << desktop.diagnostics();
}

}  // namespace

namespace {

// The user's own speech service, given the whole address of the
// transcription interface of an OpenAI-style API: the request goes there as it
// is (not to that address with "/chat/completions" added), as that interface
// takes it, and its answer is the dictation.
TEST(CustomSpeechService, AnEndpointNamingTheTranscriptionInterfaceIsSpokenAsThatInterface) {
  test_support::FakeTranscriptionService service({"hello world"});
  const std::string path(test_support::FakeTranscriptionService::kPath);
  nlohmann::json config = DictationDesktop::base_config();
  service.configure(config);
  DictationDesktop desktop;
  auto error = desktop.start(config);
  if (desktop.skipped()) GTEST_SKIP() << error;
  ASSERT_EQ(error, "");
  ASSERT_EQ(desktop.dictate(), "");
  ASSERT_EQ(desktop.wait_for_recognition(), "");
  EXPECT_TRUE(desktop.wait_for([&] { return desktop.entry_text() == "hello world"; })) << desktop.diagnostics();
  auto uploads = service.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const auto* model = test_support::find_part(uploads[0], "model");
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->data, test_support::FakeTranscriptionService::kModel);
  const auto* file = test_support::find_part(uploads[0], "file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->data.rfind("RIFF", 0), 0u) << "the recording goes up as a WAV file";
  EXPECT_EQ(service.server().requests(path + "/chat/completions").size(), 0u);
}

// The first card the program showed since `before` lines of the probe, as
// the probe reports it ("event notification <event> <payload>"); empty when none.
std::string card_since(const DictationDesktop& desktop, std::size_t before) {
  const auto lines = desktop.probe_lines();
  for (std::size_t i = before; i < lines.size(); ++i) {
    if (lines[i].rfind("event notification show-", 0) == 0) return lines[i];
  }
  return {};
}

// The card's title as its page shows it, once it is the one of a service
// short of its model name (in the edition's words); the last title otherwise.
std::string wait_for_model_missing_title(DictationDesktop& desktop) {
  const std::string title =
      "ok " + nlohmann::json(std::string(edition::text("语音服务缺少模型名称", "The speech service needs its model name"))).dump();
  std::string shown;
  (void)desktop.wait_for([&] {
    return (shown = desktop.run_in_page("notification", "document.getElementById('title').textContent")) == title;
  });
  return shown == title ? std::string() : shown;
}

constexpr const char* kModelMissingCard = "event notification show-asr-model-missing-notification ";

// The user's own service with everything but a model name. The hotkey is a
// long press on this layout: it is held, as a user holds it to speak, until
// the program answers; the card says the model name is what is missing (not
// that speech recognition is not set up), the microphone is never opened,
// nothing is sent, and no record stands for a recording that never began.
TEST(CustomSpeechService, WithoutAModelNameTheHeldHotkeyBringsTheCardThatSaysSo) {
  test_support::FakeTranscriptionService service({"hello world"});
  nlohmann::json config = DictationDesktop::base_config();
  service.configure(config);
  config["asr"]["custom_providers"][0]["model"] = nullptr;
  config["asr"]["custom_providers"][0]["models"] = nlohmann::json::array();
  DictationDesktop desktop;
  auto error = desktop.start(config);
  if (desktop.skipped()) GTEST_SKIP() << error;
  ASSERT_EQ(error, "");
  const std::size_t before = desktop.probe_lines().size();
  desktop.hold_hotkey(true);
  std::string card;
  (void)desktop.wait_for([&] { return !(card = card_since(desktop, before)).empty(); });
  desktop.hold_hotkey(false);
  ASSERT_EQ(card.rfind(kModelMissingCard, 0), 0u) << card << desktop.diagnostics();
  EXPECT_EQ(wait_for_model_missing_title(desktop), "") << desktop.diagnostics();
  EXPECT_FALSE(desktop.has_probe_line("event main recording-status-changed \"recording\"")) << desktop.diagnostics();
  EXPECT_EQ(desktop.program_log().find("[Recording] Capture started"), std::string::npos) << desktop.diagnostics();
  EXPECT_TRUE(service.uploads().empty());
  EXPECT_FALSE(desktop.has_probe_line("event main transcription-added")) << desktop.diagnostics();
}

// The model name is taken off the service (the Speech page saves it so) while
// the user holds the hotkey and speaks: what was said is sent nowhere, yet it
// is not lost: the history keeps the recording with the reason in the
// edition's words, and the card says what the press would have said.
TEST(CustomSpeechService, AModelNameTakenOffWhileTheUserSpeaksKeepsTheRecordingWithThatReason) {
  test_support::FakeTranscriptionService service({"hello world"});
  nlohmann::json config = DictationDesktop::base_config();
  service.configure(config);
  DictationDesktop desktop;
  auto error = desktop.start(config);
  if (desktop.skipped()) GTEST_SKIP() << error;
  ASSERT_EQ(error, "");
  ASSERT_EQ(desktop.speak_holding(), "");
  auto current = desktop.invoke("get_config");
  ASSERT_EQ(current.rfind("ok ", 0), 0u) << current << desktop.diagnostics();
  nlohmann::json settings = nlohmann::json::parse(current.substr(3), nullptr, false);
  ASSERT_TRUE(settings.is_object()) << current;
  settings["asr"]["custom_providers"][0]["model"] = "";
  settings["asr"]["custom_providers"][0]["models"] = nlohmann::json::array();
  const std::string saved =
      desktop.invoke("save_config", nlohmann::json{{"config", settings}, {"source", "settings.speech"}}.dump());
  const std::size_t before = desktop.probe_lines().size();
  desktop.hold_hotkey(false);
  ASSERT_EQ(saved, "ok null") << desktop.diagnostics();

  std::string card;
  ASSERT_TRUE(desktop.wait_for([&] { return !(card = card_since(desktop, before)).empty(); }))
      << desktop.diagnostics();
  ASSERT_EQ(card.rfind(kModelMissingCard, 0), 0u) << card << desktop.diagnostics();
  EXPECT_EQ(wait_for_model_missing_title(desktop), "") << desktop.diagnostics();
  // A recording long enough has a record while it is processed, which then
  // fails; a shorter one gets its record as it fails.
  nlohmann::json file;
  ASSERT_TRUE(desktop.wait_for([&] {
    file = nlohmann::json::parse(test_support::slurp(desktop.config_dir() / "transcriptions.json"), nullptr, false);
    return file.is_object() && file.contains("records") && file["records"].size() == 1 &&
           file["records"][0].value("status", "") == "error";
  })) << file.dump() << desktop.diagnostics();
  EXPECT_TRUE(service.uploads().empty());
  const auto& record = file["records"][0];
  EXPECT_NE(record.value("error_message", "").find(edition::text("模型名称", "model is not configured")),
            std::string::npos)
      << record.dump();
  const std::string audio = record.value("audio_file", "");
  ASSERT_FALSE(audio.empty()) << record.dump();
  ASSERT_TRUE(fs::exists(desktop.config_dir() / audio)) << record.dump();
  EXPECT_GT(fs::file_size(desktop.config_dir() / audio), 96000u) << "more than a second of what was said";
}

// A config.json with one value the reader refuses: the program runs on the
// defaults, and says so on a card with the place; the file stays as it was.
TEST(RefusedConfiguration, IsShownOnACardAndTheFileIsLeftAsItWas) {
  nlohmann::json config = DictationDesktop::base_config();
  config["enable_mouse_trigger"] = true;
  config["mouse_trigger"] = {{"recording_button", "Middle"}};
  DictationDesktop desktop;
  auto error = desktop.start(config);
  if (desktop.skipped()) GTEST_SKIP() << error;
  ASSERT_EQ(error, "");
  const std::string card = "event notification show-config-not-loaded-notification ";
  ASSERT_TRUE(desktop.wait_for([&] { return desktop.has_probe_line(card); })) << desktop.diagnostics();
  std::string shown;
  for (const auto& line : desktop.probe_lines()) {
    if (line.rfind(card, 0) == 0) shown = line.substr(card.size());
  }
  EXPECT_NE(shown.find(edition::text("程序不接受的值", "a value the program does not accept")), std::string::npos) << shown;
  EXPECT_NE(shown.find(edition::text("行", "line")), std::string::npos) << shown;
  EXPECT_EQ(test_support::slurp(desktop.config_dir() / "config.json"), config.dump(2));
}

// Signed in, config.json cut short while the program is stopped (a crash, a
// full disk): the start on it keeps the token in the desktop's secret
// service and the file as it was, and once the file is whole again the next
// start is signed in as before.
TEST(RefusedConfiguration, ACutFileCostsNoSignIn) {
  test_support::SignedInUser user;
  DictationDesktop desktop;
  nlohmann::json config = DictationDesktop::base_config();
  user.into(desktop, config);
  auto error = desktop.start(config);
  if (!user.skip.empty()) GTEST_SKIP() << user.skip;
  if (desktop.skipped()) GTEST_SKIP() << error;
  ASSERT_EQ(error, "");
  // A restored session links the install to the account: one link a start.
  auto links = [&] { return user.account.requests("/v1/identity/link"); };
  ASSERT_TRUE(desktop.wait_for([&] { return links().size() == 1; })) << desktop.diagnostics();

  const auto file = desktop.config_dir() / "config.json";
  std::string whole, cut;
  ASSERT_EQ(desktop.restart_program([&] {
    whole = test_support::slurp(file);
    cut = whole.substr(0, whole.size() / 2);
    std::ofstream(file, std::ios::trunc) << cut;
  }),
            "");
  const std::string card = "event notification show-config-not-loaded-notification ";
  ASSERT_TRUE(desktop.wait_for([&] { return desktop.has_probe_line(card); })) << desktop.diagnostics();
  // The pages are told why, in the edition's words with the place.
  const std::string refused = desktop.invoke("get_config");
  EXPECT_NE(refused.rfind("ok ", 0), 0u) << "the defaults are not the user's settings";
  EXPECT_NE(refused.find(edition::text("config.json 不是有效的 JSON（第 ", "config.json is not valid JSON (line ")),
            std::string::npos)
      << refused;
  EXPECT_EQ(refused.find("Failed to parse"), std::string::npos) << refused;

  std::string left;
  ASSERT_EQ(desktop.restart_program([&] {
    left = test_support::slurp(file);
    std::ofstream(file, std::ios::trunc) << whole;
  }),
            "");
  EXPECT_EQ(left, cut) << "the start on the cut file left it as it was";
  ASSERT_TRUE(desktop.wait_for([&] { return links().size() == 2; })) << desktop.diagnostics();
  EXPECT_EQ(links().at(1).header("authorization"), "Bearer session-token-1");
  const std::string answer = desktop.invoke("get_config");
  ASSERT_EQ(answer.rfind("ok ", 0), 0u) << answer;
  EXPECT_EQ(nlohmann::json::parse(answer.substr(3))["auth"]["user"]["id"], "user-1");
}

// Killed after a dictation, as a crash ends it, with its history then found
// cut short (what a crash on a disk that does not keep the order of writes
// leaves): the start keeps that history aside and the settings as they were,
// and the recording its record names stays, however old, at that start and
// the next, after a dictation on the new history.
TEST(CrashedHistory, ACutHistoryCostsNoRecording) {
  DictationDesktop desktop;
  auto error = desktop.start(DictationDesktop::base_config());
  if (desktop.skipped()) GTEST_SKIP() << error;
  ASSERT_EQ(error, "");
  const fs::path dir = desktop.config_dir();
  const fs::path file = dir / "transcriptions.json";
  auto records = [&] {
    auto history = nlohmann::json::parse(test_support::slurp(file), nullptr, false);
    return history.is_object() && history["records"].is_array() ? history["records"] : nlohmann::json::array();
  };
  auto added = [&] { return desktop.count_probe_lines("event main transcription-added"); };
  ASSERT_EQ(desktop.dictate(), "");
  ASSERT_EQ(desktop.wait_for_recognition(), "");
  ASSERT_TRUE(desktop.wait_for([&] { return added() == 1; })) << desktop.diagnostics();
  ASSERT_EQ(records().size(), 1u) << test_support::slurp(file);
  const fs::path audio = dir / records()[0].value("audio_file", "");
  ASSERT_TRUE(fs::is_regular_file(audio)) << audio;
  const std::string settings = test_support::slurp(dir / "config.json");

  std::string cut;
  ASSERT_EQ(desktop.restart_after_crash([&] {
    const std::string whole = test_support::slurp(file);
    cut = whole.substr(0, whole.size() / 2);
    std::ofstream(file, std::ios::trunc) << cut;
    fs::last_write_time(audio, fs::file_time_type::clock::now() - std::chrono::hours(48));
  }),
            "");
  EXPECT_TRUE(fs::is_regular_file(audio)) << desktop.diagnostics();
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("transcriptions.json.corrupt-")) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u) << desktop.diagnostics();
  EXPECT_EQ(test_support::slurp(aside[0]), cut);
  EXPECT_EQ(test_support::slurp(dir / "config.json"), settings);

  ASSERT_EQ(desktop.dictate(), "");
  ASSERT_EQ(desktop.wait_for_recognition(), "");
  ASSERT_TRUE(desktop.wait_for([&] { return added() == 2; })) << desktop.diagnostics();
  ASSERT_EQ(desktop.restart_program(), "");
  EXPECT_TRUE(fs::is_regular_file(audio)) << desktop.diagnostics();
  auto now = records();
  ASSERT_EQ(now.size(), 1u) << test_support::slurp(file);
  EXPECT_TRUE(fs::is_regular_file(dir / now[0].value("audio_file", "")));
  EXPECT_EQ(test_support::slurp(dir / "config.json"), settings);
}

}  // namespace

namespace {

// A long typed dictation whose window goes, or loses the focus to another
// program, while it still has typed keys to read: not one character (nor a
// line break, which a terminal behind would run as a command) goes into the
// window behind; the record keeps the whole text and says how far it went,
// and a card says so.
struct WindowLostCase {
  std::string name;
  DictationDesktop::Target target;
  // What happens to the target while it has keys to read.
  bool killed;
  // Characters outside the layout, which a window that answers pings is
  // typed at its own pace: the typing waits for it to read the keys typed
  // through spare codes before it binds them anew.
  bool paced = false;
};

// The text's window (the GTK helper), busy, does not read what is typed: the
// typing waits for it before it binds spare codes anew. True once it does.
bool typing_waits_for_the_busy_window(DictationDesktop& desktop) {
  return desktop.wait_for([&] {
    return desktop.program_log().find("window(s) to read the keys typed") != std::string::npos;
  });
}

std::ostream& operator<<(std::ostream& out, const WindowLostCase& c) { return out << c.name; }

// Lines a terminal's shell would run, each ending in a line break.
std::string lines_text(bool paced = false) {
  std::string text;
  for (int i = 0; text.size() < 4000; ++i) {
    if (!text.empty()) text += "\n";
    text += "echo line " + std::to_string(i) + " of a dictation for the window it was spoken into >> typed.txt";
    if (paced) text += " " + kCjk56.substr(static_cast<std::size_t>(i % 14) * 12, 12);
  }
  return text;
}

class WindowLostWhileTyping : public ::testing::TestWithParam<WindowLostCase> {};

TEST_P(WindowLostWhileTyping, TheRestGoesNowhereElseAndTheRecordAndACardSaySo) {
  const std::string text = lines_text(GetParam().paced);
  Services services(text);
  DictationDesktop desktop;
  auto error = desktop.start(typed_config(services), GetParam().target);
  if (desktop.skipped()) GTEST_SKIP() << error;
  ASSERT_EQ(error, "");
  ASSERT_EQ(desktop.start_window_behind(), "");
  ASSERT_EQ(desktop.ask_helper("freeze"), "ok");
  ASSERT_EQ(desktop.dictate(), "");
  ASSERT_TRUE(typing_waits_for_the_busy_window(desktop)) << desktop.diagnostics();
  if (GetParam().killed) {
    ASSERT_TRUE(desktop.end_target(SIGKILL));
  } else {
    ASSERT_TRUE(desktop.focus_window_behind());
    ASSERT_EQ(desktop.ask_helper("thaw"), "ok");
  }
  ASSERT_TRUE(desktop.wait_for([&] { return history(desktop).size() == 1; })) << desktop.diagnostics();
  // The record is written once the typing has ended: whatever it sent is
  // in the window behind by the time the window answers.
  EXPECT_EQ(desktop.behind_text(), "") << desktop.diagnostics();
  const auto record = history(desktop)[0];
  EXPECT_EQ(record.value("text", ""), text);
  const std::string note(edition::text("只输入了前", "Only the first"));
  EXPECT_NE(record.value("error_message", "").find(note), std::string::npos) << record.dump();
  EXPECT_TRUE(desktop.wait_for([&] {
    return desktop.has_probe_line("event notification show-insertion-stopped-notification");
  })) << desktop.diagnostics();
  if (!GetParam().killed) {
    // A single-line entry drops the line breaks.
    std::string sent = text;
    if (GetParam().target == DictationDesktop::Target::GtkEntry) std::erase(sent, '\n');
    const std::string arrived = desktop.entry_text();
    EXPECT_FALSE(arrived.empty());
    EXPECT_LT(arrived.size(), sent.size());
    EXPECT_EQ(sent.substr(0, arrived.size()), arrived);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, WindowLostWhileTyping,
    // A terminal answers no ping: nothing paces the typing to its reading,
    // so no test can be sure to act while its text is still being typed.
    // The GTK entry is busy until the test has acted.
    ::testing::Values(WindowLostCase{"GtkEntryKilled", DictationDesktop::Target::GtkEntry, true, true},
                      WindowLostCase{"GtkEntryFocusTaken", DictationDesktop::Target::GtkEntry, false, true}),
    [](const ::testing::TestParamInfo<WindowLostCase>& info) { return info.param.name; });

}  // namespace

namespace {

// The layout switched (as setxkbmap does) while a busy application still has
// a typed text to read, every key of it handed over: it reads the keys
// through the new map, so the record keeps the text and says to check it,
// and a card says so.
TEST(LayoutSwitchedWhileTyping, BeforeTheWindowReadTheTextTheRecordAndACardSayToCheckIt) {
  Services services(kLayoutText);
  DictationDesktop desktop;
  auto error = desktop.start(typed_config(services), DictationDesktop::Target::GtkEntry, {"us"});
  if (desktop.skipped()) GTEST_SKIP() << error;
  ASSERT_EQ(error, "");
  ASSERT_EQ(desktop.ask_helper("freeze"), "ok");
  ASSERT_EQ(desktop.dictate(), "");
  const std::string handed_over = "characters handed over; waiting for the window to read them";
  ASSERT_TRUE(desktop.wait_for([&] { return desktop.program_log().find(handed_over) != std::string::npos; }))
      << desktop.diagnostics();
  ASSERT_EQ(desktop.set_layout({"de"}), "");
  ASSERT_EQ(desktop.ask_helper("thaw"), "ok");
  ASSERT_TRUE(desktop.wait_for([&] { return history(desktop).size() == 1; })) << desktop.diagnostics();
  const auto record = history(desktop)[0];
  EXPECT_EQ(record.value("text", ""), kLayoutText);
  EXPECT_NE(record.value("error_message", "").find(kLayoutChangedNote), std::string::npos) << record.dump();
  EXPECT_TRUE(desktop.wait_for([&] {
    return desktop.has_probe_line("event notification show-layout-changed-notification");
  })) << desktop.diagnostics();
}

}  // namespace

namespace {

// Ended from outside (a logout) while a long text is typed: the typing stops
// at its next piece, the record keeps the whole text and says how far it
// went, and the program exits cleanly.
TEST(EndWhileTyping, StopsTheTextKeepsItsRecordAndExitsCleanly) {
  const std::string text = lines_text(true);
  Services services(text);
  DictationDesktop desktop;
  auto error = desktop.start(typed_config(services));
  if (desktop.skipped()) GTEST_SKIP() << error;
  ASSERT_EQ(error, "");
  ASSERT_EQ(desktop.ask_helper("freeze"), "ok");
  ASSERT_EQ(desktop.dictate(), "");
  ASSERT_TRUE(typing_waits_for_the_busy_window(desktop)) << desktop.diagnostics();
  ASSERT_TRUE(desktop.signal_program(SIGTERM));
  ASSERT_EQ(desktop.ask_helper("thaw"), "ok");
  EXPECT_EQ(desktop.wait_program_exit(), 0) << desktop.diagnostics();
  const auto records = history(desktop);
  ASSERT_EQ(records.size(), 1u) << records.dump() << desktop.diagnostics();
  EXPECT_EQ(records[0].value("text", ""), text);
  std::string sent = text;
  std::erase(sent, '\n');
  const std::string arrived = desktop.entry_text();
  EXPECT_FALSE(arrived.empty());
  EXPECT_LT(arrived.size(), sent.size());
  EXPECT_EQ(sent.substr(0, arrived.size()), arrived);
  const std::string note(edition::text("程序在输入时退出", "The program ended while the text was typed"));
  EXPECT_NE(records[0].value("error_message", "").find(note), std::string::npos) << records[0].dump();
}

}  // namespace

namespace {

// A dictation with no application window in front (the target gone, or the
// program's own window focused): nothing goes into the program's windows, the
// record keeps the text and says so, and a card tells the user.
struct NoApplicationCase {
  std::string name;
  bool typed;
  // The program's own main window takes the focus; otherwise the target
  // closes and the desktop focuses what is left.
  bool own_window;
};

std::ostream& operator<<(std::ostream& out, const NoApplicationCase& c) { return out << c.name; }

class NoApplicationInFront : public ::testing::TestWithParam<NoApplicationCase> {};

TEST_P(NoApplicationInFront, TheTextGoesNowhereAndIsKeptWithACard) {
  Services services("words for no window");
  DictationDesktop desktop;
  nlohmann::json config = DictationDesktop::base_config();
  services.use_speech(config);
  config["use_direct_input"] = GetParam().typed;
  auto error = desktop.start(config);
  if (desktop.skipped()) GTEST_SKIP() << error;
  ASSERT_EQ(error, "");
  if (GetParam().own_window) {
    ASSERT_TRUE(desktop.focus_program_window(std::string(edition::kProductName))) << desktop.diagnostics();
  } else {
    ASSERT_TRUE(desktop.end_target(SIGKILL));
  }
  ASSERT_TRUE(desktop.wait_for([&] { return desktop.focused_window().find("Dictation Target") == std::string::npos; }))
      << desktop.focused_window();
  ASSERT_EQ(desktop.dictate(), "");
  ASSERT_TRUE(desktop.wait_for([&] { return history(desktop).size() == 1; })) << desktop.diagnostics();
  const auto record = history(desktop)[0];
  EXPECT_EQ(record.value("text", ""), "words for no window");
  const std::string note(edition::text("没有应用窗口处于焦点", "No application window had the focus"));
  EXPECT_NE(record.value("error_message", "").find(note), std::string::npos) << record.dump() << desktop.diagnostics();
  EXPECT_TRUE(desktop.wait_for([&] {
    return desktop.has_probe_line("event notification show-insertion-stopped-notification");
  })) << desktop.diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Ways, NoApplicationInFront,
                         ::testing::Values(NoApplicationCase{"PastedOwnWindow", false, true},
                                           NoApplicationCase{"TypedOwnWindow", true, true},
                                           NoApplicationCase{"PastedTargetClosed", false, false},
                                           NoApplicationCase{"TypedTargetClosed", true, false}),
                         [](const ::testing::TestParamInfo<NoApplicationCase>& info) { return info.param.name; });

}  // namespace

namespace {

// Two lines, the second a command a shell behind would run.
const std::string kShellText = "please note the meeting moved to room four\necho dictation-ran-in-shell >> ran.txt";

// The window a dictation was spoken in goes while the speech is recognised
// (after the recording took its focus, before the text's first key), with a
// terminal behind it that the desktop focuses next; or the user moves to that
// terminal on purpose, the text holding a line break: nothing reaches the
// terminal's shell, the record keeps the whole text and says why, and a card
// tells the user.
struct SpokenWindowCase {
  std::string name;
  bool typed;
  // What happens to the window spoken in; true once it has.
  std::function<bool(DictationDesktop&)> happen;
  std::string note;
};

std::ostream& operator<<(std::ostream& out, const SpokenWindowCase& c) { return out << c.name; }

class SpokenWindowGoes : public ::testing::TestWithParam<SpokenWindowCase> {};

TEST_P(SpokenWindowGoes, NothingReachesTheTerminalBehindAndTheRecordAndACardSaySo) {
  Services services(kShellText);
  DictationDesktop desktop;
  nlohmann::json config = DictationDesktop::base_config();
  services.use_speech(config);
  config["use_direct_input"] = GetParam().typed;
  auto error = desktop.start(config);
  if (desktop.skipped()) GTEST_SKIP() << error;
  ASSERT_EQ(error, "");
  ASSERT_EQ(desktop.start_window_behind(DictationDesktop::Target::XTerm), "") << desktop.diagnostics();
  ASSERT_EQ(desktop.speak_holding(), "");
  ASSERT_TRUE(GetParam().happen(desktop)) << desktop.diagnostics();
  ASSERT_TRUE(desktop.focus_window_behind());
  ASSERT_TRUE(desktop.wait_for([&] { return desktop.focused_window().find("Window Behind") != std::string::npos; }))
      << desktop.focused_window();
  desktop.hold_hotkey(false);
  ASSERT_TRUE(desktop.wait_for([&] { return history(desktop).size() == 1; })) << desktop.diagnostics();
  EXPECT_EQ(desktop.behind_text(), "") << desktop.diagnostics();
  const auto record = history(desktop)[0];
  EXPECT_EQ(record.value("text", ""), kShellText);
  EXPECT_NE(record.value("error_message", "").find(GetParam().note), std::string::npos)
      << record.dump() << desktop.diagnostics();
  EXPECT_TRUE(desktop.wait_for([&] {
    return desktop.has_probe_line("event notification show-insertion-stopped-notification");
  })) << desktop.diagnostics();
}

const std::string kClosedNote(edition::text("说话时所在的窗口在文字输入之前关闭了", "The window the text was spoken in closed"));
const std::string kHiddenNote(edition::text("说话时所在的窗口在文字输入之前被隐藏或最小化了",
                                            "The window the text was spoken in was hidden or minimised"));
const std::string kTerminalNote(edition::text("焦点已移到另一个终端，文字含有换行",
                                              "The focus moved to a terminal the text was not spoken in"));

// The window is gone from the server before the release, as it is once a
// crash has been noticed; a kill still on its way is not this row's case.
bool killed(DictationDesktop& d) { return d.kill_target(); }
bool closed(DictationDesktop& d) { return d.close_target(); }
bool hidden(DictationDesktop& d) { return d.hide_target(); }
bool minimised(DictationDesktop& d) { return d.minimise_target(); }
bool stays(DictationDesktop&) { return true; }

INSTANTIATE_TEST_SUITE_P(
    Ways, SpokenWindowGoes,
    ::testing::Values(SpokenWindowCase{"TypedKilled", true, killed, kClosedNote},
                      SpokenWindowCase{"PastedKilled", false, killed, kClosedNote},
                      SpokenWindowCase{"TypedClosed", true, closed, kClosedNote},
                      SpokenWindowCase{"PastedClosed", false, closed, kClosedNote},
                      SpokenWindowCase{"TypedUnmapped", true, hidden, kHiddenNote},
                      SpokenWindowCase{"PastedUnmapped", false, hidden, kHiddenNote},
                      SpokenWindowCase{"TypedMinimised", true, minimised, kHiddenNote},
                      SpokenWindowCase{"PastedMinimised", false, minimised, kHiddenNote},
                      SpokenWindowCase{"TypedMovedToTerminal", true, stays, kTerminalNote},
                      SpokenWindowCase{"PastedMovedToTerminal", false, stays, kTerminalNote}),
    [](const ::testing::TestParamInfo<SpokenWindowCase>& info) { return info.param.name; });

// The window goes after the last key of a typed text went out, before it
// showed it had read them (a busy application killed): the record keeps the
// text and says how many characters were sent and that the window may have
// read fewer, and a card says so.
TEST(WindowGoneWhileReading, TheRecordAndACardSayItMayHaveReadFewerThanWereSent) {
  const std::string text = "words for a window that goes before it reads them";
  Services services(text);
  DictationDesktop desktop;
  auto error = desktop.start(typed_config(services));
  if (desktop.skipped()) GTEST_SKIP() << error;
  ASSERT_EQ(error, "");
  ASSERT_EQ(desktop.ask_helper("freeze"), "ok");
  ASSERT_EQ(desktop.dictate(), "");
  const std::string handed_over = "characters handed over; waiting for the window to read them";
  ASSERT_TRUE(desktop.wait_for([&] { return desktop.program_log().find(handed_over) != std::string::npos; }))
      << desktop.diagnostics();
  ASSERT_TRUE(desktop.end_target(SIGKILL));
  ASSERT_TRUE(desktop.wait_for([&] { return history(desktop).size() == 1; })) << desktop.diagnostics();
  const auto record = history(desktop)[0];
  EXPECT_EQ(record.value("text", ""), text);
  const std::string note = fmt::format(fmt::runtime(edition::text("{} 个字符已全部发出，但目标窗口在确认读完之前关闭了",
                                                                  "All {} characters were sent, but the window closed "
                                                                  "before it showed it had read them")),
                                       text.size());
  EXPECT_NE(record.value("error_message", "").find(note), std::string::npos) << record.dump();
  EXPECT_TRUE(desktop.wait_for([&] {
    return desktop.has_probe_line("event notification show-insertion-stopped-notification");
  })) << desktop.diagnostics();
}

}  // namespace

namespace {

// A typed text handed over to a window that reads nothing (a hung
// application) waits for its reading; a dictation into another window
// meanwhile goes in at once, without waiting for that.
TEST(HungWindow, ADictationIntoAnotherWindowIsNotHeldUpByItsReading) {
  const std::string first = "words for a hung window", second = "words for the window behind";
  Services services(std::vector<std::string>{first, second});
  DictationDesktop desktop;
  // The hung window's wait outlasts the second dictation however slow the machine.
  desktop.add_program_env("PLINVA_TEST_READ_WAIT_SECONDS=120");
  auto error = desktop.start(typed_config(services));
  if (desktop.skipped()) GTEST_SKIP() << error;
  ASSERT_EQ(error, "");
  ASSERT_EQ(desktop.start_window_behind(), "");
  ASSERT_EQ(desktop.ask_helper("freeze"), "ok");
  ASSERT_EQ(desktop.dictate(), "");
  const std::string handed_over = "characters handed over; waiting for the window to read them";
  ASSERT_TRUE(desktop.wait_for([&] { return desktop.program_log().find(handed_over) != std::string::npos; }))
      << desktop.diagnostics();
  ASSERT_TRUE(desktop.focus_window_behind());
  ASSERT_TRUE(desktop.wait_for([&] { return desktop.focused_window().find("Window Behind") != std::string::npos; }))
      << desktop.focused_window();
  ASSERT_EQ(desktop.dictate(), "");
  ASSERT_TRUE(desktop.wait_for([&] { return desktop.behind_text() == second; })) << desktop.diagnostics();
  // The hung window's reading is still awaited: it has neither answered nor
  // run out of time.
  EXPECT_EQ(desktop.program_log().find("did not answer a ping"), std::string::npos) << desktop.diagnostics();
  ASSERT_EQ(desktop.ask_helper("thaw"), "ok");
  ASSERT_TRUE(desktop.wait_for([&] { return history(desktop).size() == 2; })) << desktop.diagnostics();
  EXPECT_EQ(desktop.entry_text(), first);
}

}  // namespace

namespace {

// The layout switched right after a text was typed into an xterm, which
// cannot show when it has read its keys: it may read them through the new
// map, so the record keeps the text and says to check it, and a card says so.
TEST(LayoutSwitchedWhileAnXtermReads, TheRecordAndACardSayToCheckTheText) {
  // All of it on the first layout's keys, y and z swapped on the second.
  const std::string text = "Zebra yoghurt: lazy zigzag by the bay";
  Services services(text);
  DictationDesktop desktop;
  // The watch outlasts the time between its start and the program's stop below.
  desktop.add_program_env("PLINVA_TEST_READ_WAIT_SECONDS=10");
  auto error = desktop.start(typed_config(services), DictationDesktop::Target::XTerm, {"us"});
  if (desktop.skipped()) GTEST_SKIP() << error;
  ASSERT_EQ(error, "");
  ASSERT_EQ(desktop.dictate(), "");
  const std::string handed_over = "characters handed over; watching the keyboard map while the window reads them";
  ASSERT_TRUE(desktop.wait_for([&] { return desktop.program_log().find(handed_over) != std::string::npos; }))
      << desktop.diagnostics();
  // The program is held while the layout switches, so that the switch comes
  // before its watch is over however long the switch takes.
  ASSERT_TRUE(desktop.signal_program(SIGSTOP));
  const auto switched = desktop.set_layout({"de"});
  ASSERT_TRUE(desktop.signal_program(SIGCONT));
  ASSERT_EQ(switched, "");
  ASSERT_TRUE(desktop.wait_for([&] { return history(desktop).size() == 1; })) << desktop.diagnostics();
  const auto record = history(desktop)[0];
  EXPECT_EQ(record.value("text", ""), text);
  EXPECT_NE(record.value("error_message", "").find(kLayoutChangedNote), std::string::npos) << record.dump();
  EXPECT_TRUE(desktop.wait_for([&] {
    return desktop.has_probe_line("event notification show-layout-changed-notification");
  })) << desktop.diagnostics();
}

}  // namespace
