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

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <mutex>
#include <thread>

#include "audio/audio_device_monitor.hpp"
#include "audio/audio_devices.hpp"
#include "audio/audio_thread.hpp"
#include "audio/system_mute.hpp"
#include "base/process_runner.hpp"
#include "rt/channel.hpp"
#include "rt/clock.hpp"
#include "rt/runtime.hpp"
#include "support/pulse_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using test_support::kHangBound;
using test_support::wait_until;

using test_support::PulseServer;

PulseServer* g_server = nullptr;

// Forwards to another host and counts what its streams have handed to their
// owner since count() was called, so that a test waits for audio that has
// really arrived rather than for a while.
class CountingHost final : public platform::AudioHost {
 public:
  explicit CountingHost(std::shared_ptr<platform::AudioHost> inner) : inner_(std::move(inner)) {}
  void count() { counting_ = true; }
  std::size_t frames() const { return frames_; }
  std::size_t loud_samples() const { return loud_; }

  std::optional<platform::DeviceHandle> default_input_device() override { return inner_->default_input_device(); }
  Result<std::vector<platform::DeviceHandle>> input_devices() override { return inner_->input_devices(); }
  Result<std::string> device_name(const platform::DeviceHandle& d) override { return inner_->device_name(d); }
  Result<std::string> device_id(const platform::DeviceHandle& d) override { return inner_->device_id(d); }
  Result<platform::DeviceDescription> description(const platform::DeviceHandle& d) override {
    return inner_->description(d);
  }
  std::optional<Result<platform::TransportType>> transport_for_name(std::string_view name) override {
    return inner_->transport_for_name(name);
  }
  Result<platform::InputConfig> default_input_config(const platform::DeviceHandle& d) override {
    return inner_->default_input_config(d);
  }
  void set_device_change_listener(std::function<void()> listener) override {
    inner_->set_device_change_listener(std::move(listener));
  }
  Result<std::unique_ptr<platform::InputStream>> build_input_stream(const platform::DeviceHandle& device,
                                                                    const platform::InputConfig& config,
                                                                    platform::DataCallback on_data,
                                                                    platform::ErrorCallback on_error) override {
    const std::size_t channels = std::max<std::size_t>(config.channels, 1);
    auto counted = [this, channels, on_data = std::move(on_data)](const platform::InputBuffer& buffer) {
      on_data(buffer);
      if (!counting_) return;
      std::visit(
          [&](auto samples) {
            frames_ += samples.size() / channels;
            for (auto s : samples) loud_ += std::abs(as_float(s)) > 0.25f;
          },
          buffer);
    };
    return inner_->build_input_stream(device, config, std::move(counted), std::move(on_error));
  }

 private:
  static float as_float(float s) { return s; }
  static float as_float(std::int16_t s) { return static_cast<float>(s) / 32768.0f; }
  static float as_float(std::uint16_t s) { return static_cast<float>(s) / 32768.0f - 1.0f; }

  std::shared_ptr<platform::AudioHost> inner_;
  std::atomic<bool> counting_{false};
  std::atomic<std::size_t> frames_{0};
  std::atomic<std::size_t> loud_{0};
};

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
    o.timeout = kHangBound;
    auto h = platform::pulse::connect(o);
    ASSERT_TRUE(h) << h.error();
    host = *h;
    choice = std::make_shared<audio_devices::AutoSelect>();
  }

  std::shared_ptr<platform::pulse::PulseAudioHost> host;
  // The automatic choice's memory, new for each test.
  std::shared_ptr<audio_devices::AutoSelect> choice;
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

TEST(PulseReconnectTest, AServerThatComesUpAfterTheStartIsUsedAtTheNextRequest) {
  platform::pulse::Options o;
  o.server = PulseServer::address_of("pulse-late");
  o.timeout = kHangBound;
  o.connect_later = true;
  auto host = platform::pulse::connect(o);
  ASSERT_TRUE(host) << host.error();
  EXPECT_FALSE((*host)->server_reachable());
  EXPECT_FALSE((*host)->default_input_device());
  EXPECT_FALSE((*host)->input_devices());
  PulseServer late("pulse-late");
  if (!late.ready()) GTEST_SKIP() << "no PulseAudio server can be started here";
  ASSERT_TRUE(late.tool("pactl", {"set-default-source", "loopmic"}));
  EXPECT_TRUE((*host)->server_reachable());
  auto devices = (*host)->input_devices();
  ASSERT_TRUE(devices) << devices.error();
  EXPECT_FALSE(devices->empty());
  EXPECT_TRUE((*host)->default_input_device());
}

TEST(PulseConnectTest, TheSocketToWatchComesFromTheServerOrTheRuntimeFolder) {
  struct Case {
    std::optional<std::string> server;
    const char* pulse_server;
    const char* runtime;
    const char* xdg;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"unix:/run/p/native", "unix:/other", "/rt", "/x", "/run/p/native"},
      {"/run/p/native", nullptr, nullptr, nullptr, "/run/p/native"},
      {"{0123abc}unix:/run/p/native", nullptr, nullptr, nullptr, "/run/p/native"},
      {"tcp:localhost:4713", nullptr, nullptr, "/x", std::nullopt},
      {"unix:/a unix:/b", nullptr, nullptr, nullptr, std::nullopt},
      {"unix:relative", nullptr, nullptr, nullptr, std::nullopt},
      {std::nullopt, "unix:/env/native", "/rt", "/x", "/env/native"},
      {std::nullopt, "", "/rt", "/x", "/rt/native"},
      {std::nullopt, nullptr, nullptr, "/x", "/x/pulse/native"},
      {std::nullopt, nullptr, "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto path = platform::pulse::server_socket_path(c.server, c.pulse_server, c.runtime, c.xdg);
    std::optional<std::string> got = path ? std::optional<std::string>(path->string()) : std::nullopt;
    EXPECT_EQ(got, c.expected) << c.server.value_or("(none)");
  }
}

// With no server there is nothing to ask on a timer: the host tells when the
// socket appears (its folder too may come later), and a socket that is there
// but answers nothing is asked for on the timer again.
TEST(PulseReconnectTest, AMissingServerIsToldWhenItsSocketAppears) {
  test_support::TempDir tmp;
  const std::filesystem::path folder = tmp.path() / "pulse";
  platform::pulse::Options o;
  o.server = "unix:" + (folder / "native").string();
  o.timeout = kHangBound;
  o.connect_later = true;
  auto host = platform::pulse::connect(o);
  ASSERT_TRUE(host) << host.error();
  std::atomic<int> changes{0};
  (*host)->set_device_change_listener([&] { ++changes; });
  EXPECT_FALSE((*host)->notifies_changes());
  EXPECT_TRUE((*host)->tells_server_return());
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "other") << "x";
  std::ofstream(folder / "native") << "not a server";
  EXPECT_TRUE(wait_until([&] { return changes.load() > 0; })) << "the socket appearing is told";
  EXPECT_FALSE((*host)->tells_server_return());
  EXPECT_FALSE((*host)->server_reachable());
  EXPECT_FALSE((*host)->tells_server_return()) << "a socket that answers nothing is asked for on the timer";
  (*host)->set_device_change_listener({});
}

// A host on `server` whose requests wait as long as real I/O may.
Result<std::shared_ptr<platform::pulse::PulseAudioHost>> connect_to(const PulseServer& server) {
  platform::pulse::Options o;
  o.server = server.server();
  o.timeout = kHangBound;
  return platform::pulse::connect(o);
}

TEST(PulseReconnectTest, ComesBackAfterTheServerRestarts) {
  auto first = std::make_unique<PulseServer>("pulse-restart");
  if (!first->ready()) GTEST_SKIP() << "no PulseAudio server can be started here";
  auto host = connect_to(*first);
  ASSERT_TRUE(host);
  ASSERT_TRUE((*host)->input_devices());
  std::atomic<int> changes{0};
  (*host)->set_device_change_listener([&] { ++changes; });
  first.reset();
  EXPECT_TRUE(wait_until([&] { return changes.load() > 0; })) << "losing the server is a device change";
  EXPECT_FALSE((*host)->input_devices());
  EXPECT_FALSE((*host)->notifies_changes()) << "a lost server tells nothing";
  auto second = std::make_unique<PulseServer>("pulse-restart");
  ASSERT_TRUE(second->ready());
  const int before = changes.load();
  auto devices = (*host)->input_devices();
  ASSERT_TRUE(devices) << devices.error();
  EXPECT_FALSE(devices->empty());
  EXPECT_TRUE((*host)->notifies_changes());
  EXPECT_GT(changes.load(), before) << "a server that came back is a device change";
  (*host)->set_device_change_listener({});
}

// The watcher sleeps while the server tells it of changes; once the server
// goes it sleeps until the server's socket appears, then asks, which is what
// connects again, with nobody else asking.
TEST(PulseReconnectTest, TheTopologyWatcherConnectsAgainOnItsOwnAfterTheServerRestarts) {
  auto first = std::make_unique<PulseServer>("pulse-watch");
  if (!first->ready()) GTEST_SKIP() << "no PulseAudio server can be started here";
  auto host = connect_to(*first);
  ASSERT_TRUE(host);
  EXPECT_TRUE((*host)->notifies_changes());
  auto clock = std::make_shared<rt::ManualClock>();
  rt::Runtime runtime(*clock);
  audio_device_monitor::Context ctx;
  ctx.host = *host;
  ctx.runtime = &runtime;
  ASSERT_TRUE(audio_device_monitor::spawn_auto_topology_watcher(ctx));
  ASSERT_TRUE(clock->wait_for_sleepers(1, kHangBound));

  first.reset();
  ASSERT_TRUE(wait_until([&] { return !(*host)->notifies_changes(); }));
  EXPECT_TRUE((*host)->tells_server_return()) << "the server took its socket with it";
  ASSERT_TRUE(clock->wait_for_sleepers(1, kHangBound));
  auto second = std::make_unique<PulseServer>("pulse-watch");
  ASSERT_TRUE(second->ready());
  // Its socket appearing wakes the watcher, long before the five minutes of
  // its guard. A socket that appeared while the watcher was asking (the
  // server starts up before it answers) is asked for at the watcher's next
  // tick: a few ticks of the clock, never the guard. Each tick is moved only
  // once the watcher has armed it: a look still under way when the clock
  // moved would arm its tick after it, and nothing would move that one.
  constexpr auto kTick = std::chrono::seconds(2);
  for (int ticks = 0; ticks < 10 && !(*host)->notifies_changes(); ++ticks) {
    ASSERT_TRUE(wait_until([&] {
      return (*host)->notifies_changes() || clock->wait_for_sleepers_due(1, kTick, std::chrono::milliseconds(1));
    }));
    if (!(*host)->notifies_changes()) clock->advance(kTick);
  }
  EXPECT_TRUE(wait_until([&] { return (*host)->notifies_changes(); }));
  (*host)->set_device_change_listener({});
}

// A server that drops its clients before its socket goes (one stopping, or one
// that crashed and whose socket is cleared later) is told back all the same:
// the socket's going is watched too.
TEST(PulseReconnectTest, ASocketThatGoesAfterItsServerIsWatchedForTheServersReturn) {
  auto first = std::make_unique<PulseServer>("pulse-linger");
  if (!first->ready()) GTEST_SKIP() << "no PulseAudio server can be started here";
  auto host = connect_to(*first);
  ASSERT_TRUE(host);
  EXPECT_TRUE((*host)->notifies_changes());
  std::atomic<int> changes{0};
  (*host)->set_device_change_listener([&] { changes.fetch_add(1); });

  const std::filesystem::path socket = first->crash();
  ASSERT_TRUE(wait_until([&] { return !(*host)->notifies_changes(); }));
  ASSERT_TRUE(std::filesystem::exists(socket));
  EXPECT_FALSE((*host)->tells_server_return()) << "a socket still there is asked for on the timer";

  ASSERT_TRUE(std::filesystem::remove(socket));
  EXPECT_TRUE((*host)->tells_server_return()) << "the socket has gone: its coming back is told";
  const int before = changes.load();
  auto second = std::make_unique<PulseServer>("pulse-linger");
  ASSERT_TRUE(second->ready());
  EXPECT_TRUE(wait_until([&] { return changes.load() > before; })) << "the socket's return is told";
  (*host)->set_device_change_listener({});
}

TEST_F(PulseAudioTest, ListsSourcesWithoutMonitors) {
  auto devices = host->input_devices();
  ASSERT_TRUE(devices) << devices.error();
  std::vector<std::string> names;
  for (const auto& d : *devices) names.push_back(host->device_name(d).value_or("?"));
  EXPECT_NE(std::find(names.begin(), names.end(), "LoopMic"), names.end());
  for (const auto& n : names) EXPECT_EQ(n.find("Monitor"), std::string::npos) << n;

  auto list = choice->list_input_devices(*host);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].id, "system");
  auto loop = choice->resolve_auto_device(*host);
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
  auto counting = std::make_shared<CountingHost>(host);
  audio_thread::Environment env;
  env.host = counting;
  env.reply_timeout = kHangBound;
  auto t = audio_thread::AudioThread::create("LoopMic", env);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->start_recording());
  counting->count();  // everything from here on is recorded
  auto played = g_server->tool("pacat", {"--playback", "--device=testsink", "--format=s16le", "--rate=48000",
                                         "--channels=1", "--raw", tone.string()});
  ASSERT_TRUE(played) << played.error();
  ASSERT_EQ(played->exit_code, 0) << played->stderr_text;
  // The server delivers the tone late on a loaded machine: wait for it to be
  // recorded, and for more than a second of audio.
  ASSERT_TRUE(wait_until([&] { return counting->loud_samples() > 0 && counting->frames() > 48000; }))
      << counting->frames() << " frames, " << counting->loud_samples() << " loud samples";
  ASSERT_TRUE(t->stop_recording());
  auto got = (*t->get_receiver())->recv_for(kHangBound);
  ASSERT_TRUE(got);
  EXPECT_GT(got->size(), 48000u) << "about the length of the tone";
  EXPECT_GT(audio_thread::recording_peak(*got), 20000u) << "the tone, normalised";
}

// Audio comes in pieces of about 25 ms: big enough that the capture thread
// wakes a few dozen times a second rather than a hundred, small enough for the
// level meter's 50 ms readings. A loaded machine may merge pieces now and then,
// hence the median.
TEST_F(PulseAudioTest, DeliversTheAudioInPiecesOfAbout25Ms) {
  auto loop = choice->resolve_auto_device(*host);
  ASSERT_TRUE(loop);
  const platform::InputConfig config{.channels = 1, .sample_rate = 48000, .format = platform::SampleFormat::F32};
  std::mutex mutex;
  std::vector<std::size_t> pieces;
  std::size_t frames = 0;
  auto stream = host->build_input_stream(
      loop->device, config,
      [&](const platform::InputBuffer& buffer) {
        std::lock_guard lock(mutex);
        const std::size_t n = std::visit([](auto samples) { return samples.size(); }, buffer);
        pieces.push_back(n);
        frames += n;
      },
      [](const platform::StreamError&) {});
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mutex);
    return frames > 24000 && pieces.size() >= 9;
  }));
  stream->reset();
  std::lock_guard lock(mutex);
  // The first piece may be whatever the server had buffered at the start.
  std::vector<std::size_t> steady(pieces.begin() + 1, pieces.end());
  std::nth_element(steady.begin(), steady.begin() + steady.size() / 2, steady.end());
  const std::size_t median = steady[steady.size() / 2];
  EXPECT_GE(median, 960u) << "at least 20 ms";
  EXPECT_LE(median, 1440u) << "at most 30 ms";
}

TEST_F(PulseAudioTest, ReportsDeviceChangesAndALostMicrophone) {
  std::atomic<int> changes{0};
  host->set_device_change_listener([&] { ++changes; });
  auto loaded = g_server->tool("pactl", {"load-module", "module-remap-source", "source_name=extra", "master=testsink.monitor",
                                         "source_properties=device.description=ExtraMic"});
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->exit_code, 0) << loaded->stderr_text << loaded->stdout_text;
  EXPECT_TRUE(wait_until([&] { return changes.load() > 0; }));

  std::atomic<int> stops{0};
  audio_thread::Environment env;
  env.host = host;
  env.reply_timeout = kHangBound;
  // The application: it hears of the lost device and is asked to stop.
  struct StopCounter final : audio_thread::Application {
    std::atomic<int>& stops;
    explicit StopCounter(std::atomic<int>& s) : stops(s) {}
    Status emit(std::string_view, const nlohmann::ordered_json&) const override { return {}; }
    void request_stop_recording() const override { ++stops; }
    bool app_is_recording() const override { return true; }
    Status persist_device_revert() const override { return {}; }
  };
  env.app = std::make_shared<StopCounter>(stops);
  auto t = audio_thread::AudioThread::create("ExtraMic", env);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->start_recording());
  std::string module = loaded->stdout_text;
  while (!module.empty() && (module.back() == '\n' || module.back() == ' ')) module.pop_back();
  auto unloaded = g_server->tool("pactl", {"unload-module", module});
  ASSERT_TRUE(unloaded && unloaded->exit_code == 0);
  EXPECT_TRUE(wait_until([&] { return stops.load() > 0; }));
  EXPECT_EQ(stops.load(), 1);
  EXPECT_TRUE(t->shared()->needs_rebind.load());
  host->set_device_change_listener({});
}

TEST_F(PulseAudioTest, MutesAndRestoresTheDefaultSink) {
  auto sink = host->default_output_device();
  ASSERT_TRUE(sink) << sink.error();
  ASSERT_TRUE(host->set_muted(*sink, false));
  system_mute::SystemMute mute({host, nullptr, kHangBound});
  EXPECT_TRUE(mute.apply_mute());
  EXPECT_EQ(host->is_muted(*sink), true);
  auto seen = g_server->tool("pactl", {"get-sink-mute", *sink});
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->stdout_text, "Mute: yes\n");
  EXPECT_TRUE(mute.remove_mute());
  EXPECT_EQ(host->is_muted(*sink), false);
  EXPECT_FALSE(host->is_muted("no-such-sink"));
}

}  // namespace
