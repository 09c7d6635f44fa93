#include "audio/audio_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <cmath>
#include <numeric>

#include "base/edition.hpp"
#include "audio/audio_devices.hpp"
#include "audio_test_support.hpp"
#include "base/logging.hpp"
#include "platform/fake/audio.hpp"
#include "rt/clock.hpp"

namespace {

using audio_test::EventLog;
using audio_test::kHangBound;
using audio_test::wait_until;
using audio_thread::AudioThread;
using audio_thread::Samples;
using platform::InputConfig;
using platform::InterfaceKind;
using platform::SampleFormat;
using platform::fake::FakeAudioHost;
using platform::fake::make_device;
using namespace std::chrono_literals;
namespace cmd = audio_thread::command;

class AudioThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    choice = std::make_shared<audio_devices::AutoSelect>();
    host = std::make_shared<FakeAudioHost>();
    clock = std::make_shared<rt::ManualClock>();
    add("Mic", InputConfig{1, 48000, SampleFormat::I16});
    host->set_default_input("Mic");
  }

  void add(const std::string& name, InputConfig config, InterfaceKind kind = InterfaceKind::BuiltIn) {
    host->add_device(make_device(name, kind, config));
  }

  // The application with its events going to `sink`.
  std::shared_ptr<const audio_thread::Application> app_with(audio_thread::EventSink sink) {
    auto app = std::make_shared<audio_test::ThreadApp>();
    app->sink = std::move(sink);
    app->on_stop = [this] { ++stop_requests; };
    app->recording = [this] { return app_recording.load(); };
    app->revert = [this]() -> Status {
      ++reverts;
      return {};
    };
    return app;
  }
  audio_thread::Environment env() {
    audio_thread::Environment e;
    e.host = host;
    e.clock = clock;
    e.app = app_with(events.sink());
    e.auto_select = choice;
    e.reply_timeout = kHangBound;
    return e;
  }

  AudioThread make(std::optional<std::string> device = std::nullopt) {
    auto t = AudioThread::create(std::move(device), env());
    EXPECT_TRUE(t) << (t ? "" : t.error());
    return std::move(*t);
  }

  // Ends a thread and waits for it, so that the next case starts on a quiet host.
  static void finish(AudioThread& t) {
    (void)t.send(cmd::Shutdown{});
    EXPECT_TRUE(t.join_for(kHangBound));
  }

  static Samples receive(AudioThread& t, std::chrono::milliseconds limit = kHangBound) {
    auto rx = t.get_receiver();
    if (!rx) return {};
    auto got = (*rx)->recv_for(limit);
    EXPECT_TRUE(got) << "no recording arrived";
    return got ? *got : Samples{};
  }

  std::shared_ptr<FakeAudioHost> host;
  std::shared_ptr<rt::ManualClock> clock;
  // The automatic choice's memory; a new one forgets the previous selection.
  std::shared_ptr<audio_devices::AutoSelect> choice;
  EventLog events;
  std::atomic<int> stop_requests{0};
  std::atomic<bool> app_recording{true};
  std::atomic<int> reverts{0};
};

Samples ramp(std::size_t n, int amplitude = 30000) {
  Samples s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::int16_t>((static_cast<int>(i % 200) - 100) * amplitude / 100);
  return s;
}

TEST_F(AudioThreadTest, CreateNeedsAnInputDeviceOnlyForAutomaticChoice) {
  auto empty = std::make_shared<FakeAudioHost>();
  auto e = env();
  e.host = empty;
  for (std::optional<std::string> device : {std::optional<std::string>{}, std::optional<std::string>{"system"}}) {
    auto t = AudioThread::create(device, e);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), edition::text("没有可用的输入设备", "No input device available"));
  }
  // A named device is the thread's business: creation succeeds, the thread ends
  // and every later command fails at once instead of waiting.
  logging::Capture capture;
  e.reply_timeout = std::chrono::hours(1);  // a start that waited for a reply would hang
  auto named = AudioThread::create("Ghost", e);
  ASSERT_TRUE(named);
  ASSERT_TRUE(wait_until([&] { return !named->is_alive(); }));
  EXPECT_TRUE(capture.contains("[Audio] Thread error: " + std::string(audio_thread::kNoInputDevice)));
  EXPECT_EQ(named->stop_recording().error(), "sending on a closed channel");
  auto began = std::chrono::steady_clock::now();
  auto refused = named->start_recording();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "sending on a closed channel");
  EXPECT_EQ(refused.error().kind, audio_thread::RequestError::Kind::Unreachable);
  EXPECT_LT(std::chrono::steady_clock::now() - began, kHangBound);
  EXPECT_FALSE(named->get_receiver());
}

TEST_F(AudioThreadTest, BatchRecordingComesBackAsMono16AtTargetRate) {
  struct Case {
    const char* name;
    InputConfig config;
    std::function<void(FakeAudioHost&)> feed;
    std::function<void(const Samples&)> check;
  };
  const Case cases[] = {
      {"mono 48k i16 unchanged, -32768 kept", {1, 48000, SampleFormat::I16},
       [](FakeAudioHost& h) { h.deliver_i16("dev", {-32768, 32767, 0, 30000, -5}); },
       [](const Samples& s) { EXPECT_EQ(s, (Samples{-32768, 32767, 0, 30000, -5})); }},
      {"float clamps and truncates", {1, 48000, SampleFormat::F32},
       [](FakeAudioHost& h) { h.deliver_f32("dev", {1.5f, -1.0f, 0.99999f, NAN}); },
       [](const Samples& s) { EXPECT_EQ(s, (Samples{32767, -32767, 32766, 0})); }},
      {"unsigned 16-bit maps to -1..1", {1, 48000, SampleFormat::U16},
       [](FakeAudioHost& h) { h.deliver_u16("dev", {0, 65535}); },
       [](const Samples& s) { EXPECT_EQ(s, (Samples{-32767, 32767})); }},
      {"stereo with sound only on the right uses the right channel", {2, 48000, SampleFormat::I16},
       [](FakeAudioHost& h) {
         Samples first(2 * 1200);
         for (std::size_t f = 0; f < 1200; ++f) first[2 * f + 1] = 30000;
         h.deliver_i16("dev", first);
         // Later sound on the left does not change the decision.
         Samples later = {32000, 30001, 32000, 30002};
         h.deliver_i16("dev", later);
       },
       [](const Samples& s) {
         ASSERT_EQ(s.size(), 1202u);
         EXPECT_EQ(s[0], 30000);
         EXPECT_EQ(s[1200], 30001);
         EXPECT_EQ(s[1201], 30002);
       }},
      {"two equal channels average in integers", {2, 48000, SampleFormat::I16},
       [](FakeAudioHost& h) {
         Samples frames;
         for (int f = 0; f < 1200; ++f) { frames.push_back(30000); frames.push_back(29999); }
         h.deliver_i16("dev", frames);
       },
       [](const Samples& s) {
         ASSERT_EQ(s.size(), 1200u);
         EXPECT_EQ(s[0], 29999);
       }},
      {"44.1 kHz is stretched to 48 kHz", {1, 44100, SampleFormat::F32},
       [](FakeAudioHost& h) { h.deliver_f32("dev", std::vector<float>(441, 0.9f)); },
       [](const Samples& s) {
         ASSERT_EQ(s.size(), 480u);
         EXPECT_EQ(s[100], static_cast<std::int16_t>(0.9f * 32767));
       }},
      {"96 kHz goes down through the filter", {1, 96000, SampleFormat::F32},
       [](FakeAudioHost& h) {
         for (int b = 0; b < 20; ++b) {
           std::vector<float> buf(960);
           for (int i = 0; i < 960; ++i) buf[i] = 0.9f * std::sin(2 * M_PI * 1000.0 * (b * 960 + i) / 96000.0);
           h.deliver_f32("dev", buf);
         }
       },
       [](const Samples& s) {
         // About half as many samples (the filter holds back its latency).
         EXPECT_GT(s.size(), 8000u);
         EXPECT_LE(s.size(), 9600u);
         auto peak = audio_thread::recording_peak(s);
         EXPECT_GT(peak, 26000u);  // normalised to the gain target, not lost
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    choice = std::make_shared<audio_devices::AutoSelect>();
    host = std::make_shared<FakeAudioHost>();
    add("dev", c.config);
    host->set_default_input("dev");
    auto t = make();
    ASSERT_TRUE(t.start_recording());
    c.feed(*host);
    ASSERT_TRUE(t.stop_recording());
    c.check(receive(t));
    finish(t);
  }
}

TEST_F(AudioThreadTest, StopAnalysesPeakAndNormalisesQuietRecordings) {
  struct Case {
    const char* name;
    Samples input;
    std::optional<std::int16_t> first_out;
    const char* log;
    int low_volume_events;
  };
  const Case cases[] = {
      {"silence for a second", Samples(48000, 0), 0, "No audio detected - check microphone (peak: 0", 1},
      {"short silence", Samples(100, 0), 0, "No audio detected", 0},
      {"peak 5 for two seconds gets gain", [] { Samples s(96000, 0); s[0] = 5; return s; }(), 26213,
       "Gain applied: 5242.60x", 1},
      {"quiet speech", [] { Samples s = {1000, -1000, 10}; return s; }(), 26213, "Low input volume detected (peak: 1000)", 0},
      {"loud enough", Samples{26213, 5}, 26213, "No gain needed | Peak: 26213", 0},
      {"near clipping", Samples{30001, 5}, 30001, "Near-clipping detected", 0},
      {"-32768 counts as a peak", Samples{-32768, 100}, -32768, "No gain needed | Peak: 32768", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventLog local;
    auto e = env();
    e.app = app_with(local.sink());
    auto t = AudioThread::create(std::nullopt, e);
    ASSERT_TRUE(t);
    logging::Capture capture;
    ASSERT_TRUE(t->start_recording());
    host->deliver_i16("Mic", c.input);
    ASSERT_TRUE(t->stop_recording());
    auto out = receive(*t);
    ASSERT_EQ(out.size(), c.input.size());
    EXPECT_EQ(out[0], *c.first_out);
    EXPECT_TRUE(capture.contains(c.log)) << testing::PrintToString(capture.messages());
    EXPECT_EQ(local.count("microphone-low-volume"), c.low_volume_events);
    if (c.low_volume_events) {
      EXPECT_EQ(local.payloads("microphone-low-volume")[0], "Mic");
    }
    finish(*t);
  }
  // Gain keeps the sign and rounds half away from zero.
  Samples s = {1000, -1000, 1};
  audio_thread::normalise_gain(s, 1000);
  EXPECT_EQ(s, (Samples{26213, -26213, 26}));
}

TEST_F(AudioThreadTest, EmptyStopSendsEmptyArray) {
  auto t = make();
  ASSERT_TRUE(t.start_recording());
  ASSERT_TRUE(t.stop_recording());
  auto rx = t.get_receiver();
  ASSERT_TRUE(rx);
  auto got = (*rx)->recv_for(kHangBound);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_TRUE(wait_until([&] { return !host->is_playing("Mic"); })) << "the microphone is off after the stop";
}

TEST_F(AudioThreadTest, ReceiverIsAbsentBeforeFirstStart) {
  auto t = make();
  EXPECT_FALSE(t.get_receiver());
}

TEST_F(AudioThreadTest, StreamingSendsFullChunksThenTheRemainder) {
  auto t = make();
  ASSERT_TRUE(t.start_streaming());
  auto rx = t.get_receiver();
  ASSERT_TRUE(rx);
  Samples input = ramp(10000);
  host->deliver_i16("Mic", input);
  auto c1 = (*rx)->recv_for(kHangBound);
  auto c2 = (*rx)->recv_for(kHangBound);
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ(*c1, Samples(input.begin(), input.begin() + 4800));
  EXPECT_EQ(*c2, Samples(input.begin() + 4800, input.begin() + 9600));
  EXPECT_FALSE((*rx)->try_recv()) << "400 samples wait for the next buffer";
  ASSERT_TRUE(t.stop_streaming());
  auto tail = (*rx)->recv_for(kHangBound);
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, Samples(input.begin() + 9600, input.end()));
  EXPECT_FALSE(host->is_playing("Mic"));

  // An empty remainder sends nothing and still succeeds.
  ASSERT_TRUE(t.start_streaming());
  auto rx2 = t.get_receiver();
  host->deliver_i16("Mic", ramp(4800));
  ASSERT_TRUE((*rx2)->recv_for(kHangBound));
  ASSERT_TRUE(t.stop_streaming());
  EXPECT_FALSE((*rx2)->try_recv());
}

TEST_F(AudioThreadTest, StreamingDropsChunksWhenTheConsumerLagsWithoutBlocking) {
  logging::Capture capture;
  auto t = make();
  ASSERT_TRUE(t.start_streaming());
  // 1001 chunks without a consumer: the channel holds 1000, one is dropped.
  for (int i = 0; i < 1001; ++i) host->deliver_i16("Mic", Samples(4800, 7));
  EXPECT_TRUE(capture.contains("[Audio] Streaming channel full, dropping chunk: sending on a full channel"));
  EXPECT_EQ((*t.get_receiver())->size(), 1000u);
}

TEST_F(AudioThreadTest, BatchBufferIsCappedAtFiveMinutes) {
  logging::Capture capture;
  auto t = make();
  ASSERT_TRUE(t.start_recording());
  host->deliver_i16("Mic", Samples(14'399'000, 20000));
  host->deliver_i16("Mic", Samples(960, 20000));  // 14,399,960: kept
  host->deliver_i16("Mic", Samples(960, 20000));  // would pass the limit: dropped whole
  EXPECT_TRUE(capture.contains("[Audio] Buffer full (5 min limit), dropping samples"));
  ASSERT_TRUE(t.stop_recording());
  EXPECT_EQ(receive(t, kHangBound).size(), 14'399'960u);
}

TEST_F(AudioThreadTest, WarnsAtFourMinutesAndAnnouncesTheLimit) {
  for (bool still_recording : {true, false}) {
    SCOPED_TRACE(still_recording);
    EventLog local;
    auto e = env();
    e.app = app_with(local.sink());
    app_recording = still_recording;
    auto t = AudioThread::create(std::nullopt, e);
    ASSERT_TRUE(t);
    logging::Capture capture;
    ASSERT_TRUE(t->start_recording());
    ASSERT_TRUE(clock->wait_for_sleepers(1, kHangBound));
    clock->advance(239s);
    ASSERT_TRUE(clock->wait_for_sleepers(1, kHangBound));
    EXPECT_EQ(local.count("recording-warning"), 0);
    clock->advance(1s);
    ASSERT_TRUE(wait_until([&] { return local.count("recording-warning") == 1; }));
    ASSERT_TRUE(clock->wait_for_sleepers(1, kHangBound));
    clock->advance(60s);
    ASSERT_TRUE(wait_until([&] { return clock->sleepers() == 0; }));
    ASSERT_TRUE(wait_until([&] {
      return capture.contains(still_recording ? "[Audio] Sent recording-limit-reached event"
                                              : "[Audio] Recording already stopped globally");
    }));
    EXPECT_EQ(local.count("recording-limit-reached"), still_recording ? 1 : 0);
    EXPECT_EQ(local.count("recording-warning"), 1);
    ASSERT_TRUE(t->stop_recording());
    receive(*t);
    finish(*t);
  }
}

TEST_F(AudioThreadTest, TimerEndsQuietlyWhenTheRecordingStopsEarly) {
  auto t = make();
  ASSERT_TRUE(t.start_recording());
  ASSERT_TRUE(clock->wait_for_sleepers(1, kHangBound));
  ASSERT_TRUE(t.stop_recording());
  receive(t);
  clock->advance(1s);
  ASSERT_TRUE(wait_until([&] { return clock->sleepers() == 0; }));
  clock->advance(400s);
  EXPECT_EQ(events.count("recording-warning"), 0);
  EXPECT_EQ(events.count("recording-limit-reached"), 0);
}

TEST_F(AudioThreadTest, QuickRestartDoesNotInheritTheOldTimersClock) {
  auto t = make();
  ASSERT_TRUE(t.start_recording());
  ASSERT_TRUE(clock->wait_for_sleepers(1, kHangBound));
  clock->advance(240s);
  ASSERT_TRUE(wait_until([&] { return events.count("recording-warning") == 1; }));
  // The timer has woken (it warned) and sleeps again, counting from this start.
  ASSERT_TRUE(clock->wait_for_sleepers(1, kHangBound));
  // Stop and start again before its next check.
  ASSERT_TRUE(t.stop_recording());
  receive(t);
  ASSERT_TRUE(t.start_recording());
  ASSERT_TRUE(clock->wait_for_sleepers(2, kHangBound));
  clock->advance(60s);
  ASSERT_TRUE(wait_until([&] { return clock->sleepers() == 1; }));
  std::this_thread::sleep_for(100ms);  // room for a wrong event from the old timer
  EXPECT_EQ(events.count("recording-limit-reached"), 0) << "60 s into the new recording";
  clock->advance(180s);
  ASSERT_TRUE(wait_until([&] { return events.count("recording-warning") == 2; }));
}

TEST_F(AudioThreadTest, UnpluggedDeviceEndsCaptureKeepsAudioAndAsksForStop) {
  auto t = make();
  ASSERT_TRUE(t.start_recording());
  host->deliver_i16("Mic", Samples(4800, 20000));
  host->remove_device("Mic");
  EXPECT_EQ(events.count("audio-device-disconnected"), 1);
  EXPECT_EQ(stop_requests.load(), 1);
  EXPECT_TRUE(t.shared()->needs_rebind.load());
  ASSERT_TRUE(t.stop_recording());
  EXPECT_EQ(receive(t).size(), 4800u) << "the audio up to the loss is handed over";
}

TEST_F(AudioThreadTest, StreamErrorsByKind) {
  using Kind = platform::StreamError::Kind;
  struct Case {
    Kind kind;
    bool rebind;
    bool stops;
    const char* event;
  };
  const Case cases[] = {
      {Kind::StreamInvalidated, true, true, nullptr},
      {Kind::BufferUnderrun, false, false, nullptr},
      // A backend failure ends capture, so it ends the recording as well.
      {Kind::Backend, true, true, "audio-stream-error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    stop_requests = 0;
    EventLog local;
    auto e = env();
    e.app = app_with(local.sink());
    auto t = AudioThread::create(std::nullopt, e);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->start_recording());
    host->inject_error("Mic", platform::StreamError{c.kind, "coreaudio said no"});
    EXPECT_EQ(t->shared()->needs_rebind.load(), c.rebind);
    EXPECT_EQ(stop_requests.load(), c.stops ? 1 : 0);
    host->deliver_i16("Mic", Samples(10, 20000));
    ASSERT_TRUE(t->stop_recording());
    EXPECT_EQ(receive(*t).size(), c.stops ? 0u : 10u);
    if (c.event) {
      ASSERT_EQ(local.count(c.event), 1);
      EXPECT_EQ(local.payloads(c.event)[0], "coreaudio said no");
    }
    finish(*t);
  }
}

TEST_F(AudioThreadTest, ErrorsBeforeTheApplicationIsUpSendNothing) {
  auto e = env();
  e.app = nullptr;
  auto t = AudioThread::create(std::nullopt, e);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->start_recording());
  host->remove_device("Mic");
  EXPECT_EQ(stop_requests.load(), 0);
  EXPECT_TRUE(t->shared()->needs_rebind.load());
}

TEST_F(AudioThreadTest, PlayIsRetriedWithRebuilds) {
  struct Case {
    int play_failures;
    int build_failures_after_start;
    bool ok;
    std::string error;
    const char* log;
  };
  const Case cases[] = {
      {2, 0, true, "", "(attempt 3)"},
      {3, 0, false, "Failed to start stream after 3 attempts", "stream.play() failed (attempt 3)"},
      {3, 1, false, "Stream rebuild failed: device busy", "stream.play() failed (attempt 3)"},
      {1, 1, true, "", "(attempt 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error + c.log);
    int builds_before = host->builds();
    auto t = make();
    ASSERT_TRUE(wait_until([&] { return host->builds() == builds_before + 1; }));
    builds_before = host->builds();
    logging::Capture capture;
    host->fail_plays(c.play_failures);
    host->fail_builds("Mic", c.build_failures_after_start, "device busy");
    auto started = t.start_recording();
    EXPECT_EQ(started.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(started.error().message, c.error);
      EXPECT_EQ(started.error().kind, audio_thread::RequestError::Kind::Refused) << "the thread's own answer";
    }
    EXPECT_TRUE(capture.contains(c.log)) << testing::PrintToString(capture.messages());
    EXPECT_EQ(host->builds() - builds_before, std::min(c.play_failures, 3));
    EXPECT_EQ(host->is_playing("Mic"), c.ok);
    host->fail_plays(0);
    if (c.ok) {
      ASSERT_TRUE(t.stop_recording());
      receive(t);
    }
    finish(t);
  }
}

TEST_F(AudioThreadTest, StartThatItsCallerGaveUpOnIsNotExecuted) {
  add("Other", InputConfig{1, 48000, SampleFormat::I16});
  auto e = env();
  e.reply_timeout = 150ms;
  auto t = AudioThread::create(std::nullopt, e);
  ASSERT_TRUE(t);
  ASSERT_TRUE(wait_until([&] { return host->builds() == 1; }));
  logging::Capture capture;
  host->block_builds(true);
  ASSERT_TRUE(t->send(cmd::SwitchDevice{"Other"}));  // holds the thread inside a build
  auto started = t->start_recording();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "AudioThread unresponsive");
  EXPECT_EQ(started.error().kind, audio_thread::RequestError::Kind::Unresponsive);
  host->block_builds(false);
  ASSERT_TRUE(wait_until([&] { return capture.contains("Start request abandoned by its caller"); }));
  EXPECT_EQ(host->playing_streams(), 0) << "the microphone stays off without a live recording";
  // The thread still serves the next request normally.
  EXPECT_TRUE(t->start_recording());
  EXPECT_TRUE(host->is_playing("Other"));
}

TEST_F(AudioThreadTest, ARequestQueuedWhenTheThreadEndsIsAnsweredAtOnce) {
  // The first stream build hangs until released and then fails, so the
  // thread ends without serving the Start queued meanwhile.
  host->block_builds(true);
  host->fail_builds("Mic", 1, "device gone");
  std::future<std::optional<Status>> reply;  // outlived by the handle, whose end closes the slot
  auto t = AudioThread::create(std::nullopt, env());
  ASSERT_TRUE(t);
  auto slot = std::make_shared<audio_thread::ReplySlot>();
  ASSERT_TRUE(t->send(cmd::Start{std::make_shared<audio_thread::ReplySender>(slot)}));
  host->block_builds(false);
  ASSERT_TRUE(wait_until([&] { return !t->is_alive(); }));
  // Dropped with the thread: the requester learns now, not after its hour.
  reply = std::async(std::launch::async, [slot] { return slot->wait(std::chrono::hours(1)); });
  ASSERT_EQ(reply.wait_for(kHangBound), std::future_status::ready);
  EXPECT_FALSE(reply.get().has_value());
  auto refused = t->start_recording();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "sending on a closed channel");
}

TEST_F(AudioThreadTest, DroppingTheHandleServesQueuedCommandsFirstWithoutWaiting) {
  logging::Capture capture;
  {
    auto t = make();
    ASSERT_TRUE(t.send(cmd::StartVolumeMonitoring{events.sink(), "Mic"}));
    ASSERT_TRUE(t.send(cmd::StopVolumeMonitoring{}));
  }
  ASSERT_TRUE(wait_until([&] { return capture.contains("[Audio] Volume monitoring stopped"); }));
  ASSERT_TRUE(wait_until([&] { return host->builds() == 1 && host->open_streams() == 0; }));

  // A thread stuck in the device layer does not hold up whoever drops it.
  add("Other", InputConfig{1, 48000, SampleFormat::I16});
  auto stuck = std::make_unique<AudioThread>(make());
  ASSERT_TRUE(wait_until([&] { return host->builds() >= 2; }));
  host->block_builds(true);
  ASSERT_TRUE(stuck->send(cmd::SwitchDevice{"Other"}));
  for (int i = 0; i < 10; ++i) (void)stuck->try_send(cmd::StopVolumeMonitoring{});  // fill the queue
  auto began = std::chrono::steady_clock::now();
  stuck.reset();
  // Well below the 5 s a bounded join would take, and far above what a drop
  // that only queues its Shutdown takes on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 4000ms);
  host->block_builds(false);
  ASSERT_TRUE(wait_until([&] { return host->open_streams() == 0; }));
}

TEST_F(AudioThreadTest, MissingNamedDeviceFallsBackPersistsAndAnnounces) {
  logging::Capture capture;
  auto t = make("Ghost");
  ASSERT_TRUE(wait_until([&] { return host->builds() == 1; }));
  ASSERT_TRUE(wait_until([&] { return events.count("audio-device-auto-reverted") == 1; }));
  EXPECT_EQ(events.names(), (std::vector<std::string>{"audio-device-fallback", "audio-device-auto-reverted"}));
  EXPECT_EQ(events.payloads("audio-device-fallback")[0], "system");
  EXPECT_EQ(events.payloads("audio-device-auto-reverted")[0], "Ghost");
  EXPECT_EQ(reverts.load(), 1);
  EXPECT_TRUE(capture.contains("[Audio] Resolved device: \"Mic\" (raw: \"Mic\", mode: fixed, fallback)"));
  EXPECT_TRUE(t.shared()->needs_rebind.load());
  EXPECT_EQ(t.shared()->device(), "Ghost");
  // Each start rebuilds again while the fallback is in use.
  int builds = host->builds();
  ASSERT_TRUE(t.start_recording());
  EXPECT_EQ(host->builds(), builds + 1);
  EXPECT_TRUE(t.shared()->needs_rebind.load());
}

TEST_F(AudioThreadTest, NamedDeviceMatchesExactlyBeforeByPrefix) {
  EXPECT_EQ(audio_thread::match_device_name({"Mic", "Mic (2)"}, "Mic (2)"), 1u);
  EXPECT_EQ(audio_thread::match_device_name({"Mic", "USB"}, "Mic (2)"), 0u);
  EXPECT_EQ(audio_thread::match_device_name({"Mic Pro"}, "Mic"), std::nullopt);

  add("Mic (2)", InputConfig{2, 44100, SampleFormat::F32});
  logging::Capture capture;
  auto t = make("Mic (2)");
  ASSERT_TRUE(wait_until([&] { return host->builds() == 1; }));
  EXPECT_EQ(host->open_stream_devices(), std::vector<std::string>{"Mic (2)"});
  EXPECT_FALSE(t.shared()->needs_rebind.load());
  EXPECT_EQ(t.shared()->stream_topology_hash.load(), 0u) << "a named device has no topology hash";
  EXPECT_TRUE(capture.contains("[Audio] Recording with: Mic (2), 44100Hz, 2 channels"));
}

TEST_F(AudioThreadTest, AutomaticDeviceStoresTheTopologyHash) {
  auto t = make();
  ASSERT_TRUE(wait_until([&] { return t.shared()->stream_topology_hash.load() != 0; }));
  EXPECT_EQ(t.shared()->stream_topology_hash.load(), audio_devices::compute_topology_hash(*host));
}

TEST_F(AudioThreadTest, SwitchDuringRecordingEndsItAndDiscardsAudio) {
  add("USB", InputConfig{1, 48000, SampleFormat::I16}, InterfaceKind::Usb);
  logging::Capture capture;
  auto t = make();
  ASSERT_TRUE(t.start_recording());
  host->deliver_i16("Mic", Samples(1000, 20000));
  ASSERT_TRUE(t.send(cmd::SwitchDevice{"USB"}));
  ASSERT_TRUE(wait_until([&] { return events.count("audio-device-changed") == 1; }));
  EXPECT_TRUE(capture.contains("[Audio] Stopping recording due to device switch"));
  EXPECT_EQ(stop_requests.load(), 1);
  EXPECT_EQ(events.payloads("audio-device-changed")[0], "USB");
  EXPECT_EQ(t.shared()->device(), "USB");
  EXPECT_FALSE(host->is_playing("USB")) << "the new stream waits paused";
  EXPECT_EQ(host->open_stream_devices(), std::vector<std::string>{"USB"});
  ASSERT_TRUE(t.stop_recording());
  EXPECT_TRUE(receive(t).empty());
}

TEST_F(AudioThreadTest, SwitchToBrokenDeviceFallsBackToSystemDefault) {
  add("Broken", InputConfig{1, 48000, SampleFormat::I16});
  auto t = make();
  ASSERT_TRUE(wait_until([&] { return host->builds() == 1; }));
  host->fail_builds("Broken", 1, "cannot open");
  ASSERT_TRUE(t.send(cmd::SwitchDevice{"Broken"}));
  ASSERT_TRUE(wait_until([&] { return events.count("audio-device-fallback") == 1; }));
  EXPECT_EQ(events.count("audio-device-changed"), 0);
  EXPECT_EQ(t.shared()->device(), std::nullopt) << "the request is kept as it was";
  EXPECT_TRUE(t.shared()->needs_rebind.load());
  EXPECT_EQ(host->open_stream_devices(), std::vector<std::string>{"Mic"});
}

TEST_F(AudioThreadTest, SwitchToUnchangedAutomaticDeviceSkipsTheRebuild) {
  auto t = make("system");
  ASSERT_TRUE(wait_until([&] { return host->builds() == 1; }));
  logging::Capture capture;
  ASSERT_TRUE(t.send(cmd::SwitchDevice{std::nullopt}));
  ASSERT_TRUE(wait_until([&] { return capture.contains("System device unchanged (Mic)"); }));
  EXPECT_EQ(host->builds(), 1);
  EXPECT_EQ(t.shared()->device(), std::nullopt);
  EXPECT_EQ(events.count("audio-device-changed"), 0);

  // With the stream invalidated the same request rebuilds and clears the mark.
  t.shared()->needs_rebind = true;
  ASSERT_TRUE(t.send(cmd::SwitchDevice{std::nullopt}));
  ASSERT_TRUE(wait_until([&] { return events.count("audio-device-changed") == 1; }));
  EXPECT_TRUE(events.payloads("audio-device-changed")[0].is_null());
  EXPECT_FALSE(t.shared()->needs_rebind.load());
  EXPECT_EQ(host->builds(), 2);
}

TEST_F(AudioThreadTest, ForcedRebindWaitsForIdleAndKeepsACooldown) {
  logging::Capture capture;
  auto t = make();
  ASSERT_TRUE(wait_until([&] { return host->builds() == 1; }));
  auto rebind = [&](const char* reason) { ASSERT_TRUE(t.send(cmd::ForceRebindIfIdle{reason})); };
  rebind("auto_topology_changed");
  ASSERT_TRUE(wait_until([&] { return host->builds() == 2; }));
  ASSERT_TRUE(wait_until([&] { return capture.contains("ForceRebindIfIdle: rebuild successful (Mic)"); }));
  clock->advance(3s);
  rebind("second");
  ASSERT_TRUE(wait_until([&] { return capture.contains("ForceRebindIfIdle(second): cooldown, skipped"); }));
  clock->advance(6900ms);  // 9.9 s after the first: still inside
  rebind("third");
  ASSERT_TRUE(wait_until([&] { return capture.contains("ForceRebindIfIdle(third): cooldown, skipped"); }));
  clock->advance(1100ms);
  rebind("fourth");
  ASSERT_TRUE(wait_until([&] { return host->builds() == 3; }));

  // While streaming it only marks the stream and leaves it running.
  ASSERT_TRUE(t.start_streaming());
  rebind("during");
  ASSERT_TRUE(wait_until([&] { return capture.contains("ForceRebindIfIdle(during): recording active, deferred"); }));
  EXPECT_TRUE(t.shared()->needs_rebind.load());
  EXPECT_TRUE(host->is_playing("Mic"));
  EXPECT_EQ(host->builds(), 3);
  ASSERT_TRUE(t.stop_streaming());
  // The next start rebuilds first.
  ASSERT_TRUE(t.start_recording());
  EXPECT_EQ(host->builds(), 4);
  EXPECT_FALSE(t.shared()->needs_rebind.load());
}

TEST_F(AudioThreadTest, VolumeMonitoringEmitsLevelsAtMostEvery50ms) {
  logging::Capture capture;
  auto t = make();
  EventLog levels;
  ASSERT_TRUE(t.send(cmd::StartVolumeMonitoring{levels.sink(), "Mic"}));
  // A new stream runs until the thread pauses it, so "playing" alone does not
  // say the command was served.
  ASSERT_TRUE(wait_until([&] { return capture.contains("[Audio] Volume monitoring started"); }));
  ASSERT_TRUE(host->is_playing("Mic"));
  clock->advance(50ms);
  host->deliver_i16("Mic", Samples(480, 16384));
  host->deliver_i16("Mic", Samples(480, 16384));  // too soon
  ASSERT_EQ(levels.count("real-time-volume"), 1);
  auto payload = levels.payloads("real-time-volume")[0];
  EXPECT_EQ(payload["device_id"], "Mic");
  EXPECT_FLOAT_EQ(payload["rms_level"].get<float>(), 0.5f);
  EXPECT_GT(payload["timestamp"].get<std::uint64_t>(), 1'600'000'000'000ull);
  EXPECT_EQ(payload.begin().key(), "device_id");
  clock->advance(50ms);
  host->deliver_i16("Mic", Samples(480, 0));
  EXPECT_EQ(levels.count("real-time-volume"), 2);

  // Monitoring started and stopped during a recording leaves capture running.
  ASSERT_TRUE(t.send(cmd::StopVolumeMonitoring{}));
  ASSERT_TRUE(wait_until([&] { return !host->is_playing("Mic"); }));
  ASSERT_TRUE(t.start_recording());
  ASSERT_TRUE(t.send(cmd::StartVolumeMonitoring{levels.sink(), "Mic"}));
  ASSERT_TRUE(t.send(cmd::StopVolumeMonitoring{}));
  ASSERT_TRUE(t.stop_streaming());  // a reply marks that the commands before it were served
  EXPECT_FALSE(host->is_playing("Mic"));
  ASSERT_TRUE(t.start_recording());
  ASSERT_TRUE(t.send(cmd::StopVolumeMonitoring{}));
  host->deliver_i16("Mic", Samples(100, 20000));
  ASSERT_TRUE(t.stop_recording());
  EXPECT_EQ(receive(t).size(), 100u) << "stopping the level meter does not stop the recording";
  ASSERT_TRUE(t.send(cmd::StartVolumeMonitoring{levels.sink(), "Mic"}));

  // Starting and stopping a recording leaves the monitor's stream running.
  ASSERT_TRUE(t.start_recording());
  ASSERT_TRUE(t.stop_recording());
  receive(t);
  EXPECT_TRUE(host->is_playing("Mic"));
  ASSERT_TRUE(t.send(cmd::StopVolumeMonitoring{}));
  ASSERT_TRUE(wait_until([&] { return !host->is_playing("Mic"); }));
}

TEST(ChannelModeTest, DetectsTheOneActiveChannelOrAverages) {
  using audio_thread::ChannelMode;
  using audio_thread::ChannelModeKind;
  auto frames = [](std::vector<float> per_channel, std::size_t n) {
    std::vector<float> out;
    for (std::size_t f = 0; f < n; ++f)
      for (std::size_t c = 0; c < per_channel.size(); ++c) out.push_back(per_channel[c] * ((f % 2) ? 1.0f : -1.0f));
    return out;
  };
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::uint16_t channels;
    ChannelMode expected;
  };
  const Case cases[] = {
      {"right only", frames({0.0f, 0.5f}, 1200), 2, {ChannelModeKind::SingleChannel, 1}},
      {"left dominates", frames({0.5f, 0.01f}, 1200), 2, {ChannelModeKind::SingleChannel, 0}},
      {"two loud one silent", frames({0.5f, 0.5f, 0.0f}, 1200), 3, {}},
      {"equal channels", frames({0.3f, 0.3f}, 1200), 2, {}},
      {"all silent", frames({0.0f, 0.0f}, 1200), 2, {}},
      {"too short", frames({0.0f, 0.5f}, 9), 2, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(audio_thread::detect_channel_mode(c.samples, c.channels, 48000), c.expected) << c.name;
  }
  EXPECT_EQ((ChannelMode{ChannelModeKind::SingleChannel, 3}).debug_text(), "SingleChannel(3)");
}

TEST(ResampleLinearTest, StretchesToTheTargetLength) {
  EXPECT_EQ(audio_thread::resample_linear(std::vector<float>(441, 0.25f), 44100.0f / 48000.0f).size(), 480u);
  EXPECT_EQ(audio_thread::resample_linear(std::vector<float>{0.1f, 0.2f}, 1.0f), (std::vector<float>{0.1f, 0.2f}));
  EXPECT_TRUE(audio_thread::resample_linear({}, 0.5f).empty());
}

}  // namespace
