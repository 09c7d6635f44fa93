// The PulseAudio backend against a private server started for this test run:
// a null sink ("TestSink") whose monitor is remapped into an ordinary source
// ("LoopMic"), so that what the test plays into the sink is what the
// microphone records. Skips when no server can be started here.
#include "platform/linux/pulse_audio.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "audio/audio_devices.hpp"
#include "audio/audio_thread.hpp"
#include "audio/system_mute.hpp"
#include "base/process_runner.hpp"
#include "rt/channel.hpp"
#include "support/pulse_server.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

using test_support::PulseServer;

PulseServer* g_server = nullptr;

class PulseAudioTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!g_server) g_server = new PulseServer();
  }
  static void TearDownTestSuite() {
    delete g_server;
    g_server = nullptr;
  }
  void SetUp() override {
    if (!g_server->ready()) GTEST_SKIP() << "no PulseAudio server can be started here";
    platform::pulse::Options o;
    o.server = g_server->server();
    auto h = platform::pulse::connect(o);
    ASSERT_TRUE(h) << h.error();
    host = *h;
    audio_devices::reset_auto_select_state();
  }

  std::shared_ptr<platform::pulse::PulseAudioHost> host;
};

TEST(PulseConnectTest, MissingServerFailsInTime) {
  platform::pulse::Options o;
  o.server = "unix:/nonexistent/plinva/native";
  o.timeout = 2000ms;
  auto began = std::chrono::steady_clock::now();
  auto h = platform::pulse::connect(o);
  ASSERT_FALSE(h);
  EXPECT_NE(h.error().find("PulseAudio"), std::string::npos) << h.error();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

TEST(PulseReconnectTest, ComesBackAfterTheServerRestarts) {
  auto first = std::make_unique<PulseServer>("pulse-restart");
  if (!first->ready()) GTEST_SKIP() << "no PulseAudio server can be started here";
  platform::pulse::Options o;
  o.server = first->server();
  o.timeout = 2000ms;
  auto host = platform::pulse::connect(o);
  ASSERT_TRUE(host);
  ASSERT_TRUE((*host)->input_devices());
  std::atomic<int> changes{0};
  (*host)->set_device_change_listener([&] { ++changes; });
  first.reset();
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (changes.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_GT(changes.load(), 0) << "losing the server is a device change";
  EXPECT_FALSE((*host)->input_devices());
  auto second = std::make_unique<PulseServer>("pulse-restart");
  ASSERT_TRUE(second->ready());
  auto devices = (*host)->input_devices();
  ASSERT_TRUE(devices) << devices.error();
  EXPECT_FALSE(devices->empty());
  (*host)->set_device_change_listener({});
}

TEST_F(PulseAudioTest, ListsSourcesWithoutMonitors) {
  auto devices = host->input_devices();
  ASSERT_TRUE(devices) << devices.error();
  std::vector<std::string> names;
  for (const auto& d : *devices) names.push_back(host->device_name(d).value_or("?"));
  EXPECT_NE(std::find(names.begin(), names.end(), "LoopMic"), names.end());
  for (const auto& n : names) EXPECT_EQ(n.find("Monitor"), std::string::npos) << n;

  auto list = audio_devices::list_input_devices(*host);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].id, "system");
  auto loop = audio_devices::resolve_auto_device(*host);
  ASSERT_TRUE(loop);
  auto config = host->default_input_config(loop->device);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->format, platform::SampleFormat::F32);
  EXPECT_EQ(config->sample_rate, 48000u) << "the server resamples the 44.1 kHz source";
}

TEST_F(PulseAudioTest, RecordsWhatIsPlayedThroughTheChosenMicrophone) {
  // 1.5 s of a 1 kHz tone, 16-bit mono at 48 kHz.
  auto tone = test_support::sandbox_root() / "tone.raw";
  {
    std::ofstream out(tone, std::ios::binary);
    for (int i = 0; i < 72000; ++i) {
      auto s = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * 1000.0 * i / 48000.0));
      out.write(reinterpret_cast<const char*>(&s), 2);
    }
  }
  audio_thread::Environment env;
  env.host = host;
  auto t = audio_thread::AudioThread::create("LoopMic", env);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->start_recording());
  auto played = g_server->tool("pacat", {"--playback", "--device=testsink", "--format=s16le", "--rate=48000",
                                         "--channels=1", "--raw", tone.string()});
  ASSERT_TRUE(played) << played.error();
  ASSERT_EQ(played->exit_code, 0) << played->stderr_text;
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(t->stop_recording());
  auto got = (*t->get_receiver())->recv_for(3000ms);
  ASSERT_TRUE(got);
  EXPECT_GT(got->size(), 48000u) << "about the length of the tone";
  EXPECT_GT(audio_thread::recording_peak(*got), 20000u) << "the tone, normalised";
}

TEST_F(PulseAudioTest, ReportsDeviceChangesAndALostMicrophone) {
  std::atomic<int> changes{0};
  host->set_device_change_listener([&] { ++changes; });
  auto loaded = g_server->tool("pactl", {"load-module", "module-remap-source", "source_name=extra", "master=testsink.monitor",
                                         "source_properties=device.description=ExtraMic"});
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->exit_code, 0) << loaded->stderr_text << loaded->stdout_text;
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (changes.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_GT(changes.load(), 0);

  std::atomic<int> stops{0};
  audio_thread::Environment env;
  env.host = host;
  env.emit = [](std::string_view, const nlohmann::ordered_json&) -> Status { return {}; };
  env.request_stop_recording = [&] { ++stops; };
  auto t = audio_thread::AudioThread::create("ExtraMic", env);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->start_recording());
  std::string module = loaded->stdout_text;
  while (!module.empty() && (module.back() == '\n' || module.back() == ' ')) module.pop_back();
  auto unloaded = g_server->tool("pactl", {"unload-module", module});
  ASSERT_TRUE(unloaded && unloaded->exit_code == 0);
  deadline = std::chrono::steady_clock::now() + 3s;
  while (stops.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(stops.load(), 1);
  EXPECT_TRUE(t->shared()->needs_rebind.load());
  host->set_device_change_listener({});
}

TEST_F(PulseAudioTest, MutesAndRestoresTheDefaultSink) {
  auto sink = host->default_output_device();
  ASSERT_TRUE(sink) << sink.error();
  ASSERT_TRUE(host->set_muted(*sink, false));
  system_mute::reset_state();
  system_mute::set_backend({host, nullptr, 3000ms});
  EXPECT_TRUE(system_mute::apply_mute());
  EXPECT_EQ(host->is_muted(*sink), true);
  auto seen = g_server->tool("pactl", {"get-sink-mute", *sink});
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->stdout_text, "Mute: yes\n");
  EXPECT_TRUE(system_mute::remove_mute());
  EXPECT_EQ(host->is_muted(*sink), false);
  system_mute::set_backend({});
  system_mute::reset_state();
  EXPECT_FALSE(host->is_muted("no-such-sink"));
}

}  // namespace
