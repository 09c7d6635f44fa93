#include "asr/onnx_adapter.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "model_fixtures.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/clock.hpp"
#include "rt/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

using namespace asr::onnx_adapter;
using asr::AsrEvent;
using asr::create_asr_config;
namespace mf = model_fixtures;

std::vector<std::int16_t> tone_48k(double seconds) {
  std::vector<std::int16_t> s(static_cast<std::size_t>(48000 * seconds));
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::int16_t>(8000 * std::sin(i * 0.05));
  return s;
}

struct Events {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> seen;
  EventEmitter emitter() {
    return [this](std::string_view name, const nlohmann::ordered_json& json) -> Status {
      const std::string payload = json.dump();
      std::lock_guard lock(mutex);
      seen.emplace_back(std::string(name), payload);
      return {};
    };
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& [n, _] : seen) out.push_back(n);
    return out;
  }
};

class LocalAdapter : public ::testing::Test {
 protected:
  LocalAdapter() {
    ModelManagerOptions options;
    options.models_root = dir_.path() / "models";
    options.bundled = {"[\"<unk>\"]", "model: tiny\n"};
    adapter_ = std::make_shared<OnnxAsrAdapter>(std::make_shared<DownloadStateCell>(), options);
  }
  fs::path model_dir(std::string_view id) { return dir_.path() / "models" / std::string(id); }

  Result<std::string> recognise(const std::string& id, const std::vector<std::int16_t>& audio) {
    auto stream = adapter_->start_stream(create_asr_config(std::string("en"), id));
    if (!stream) return fail(stream.error());
    (void)(*stream)->send_audio(audio);
    (void)(*stream)->flush();
    auto event = (*stream)->next_event();
    (void)(*stream)->close();
    if (!event) return fail(event.error());
    if (!event->as_final()) return fail("not a final event");
    return event->as_final()->text;
  }

  test_support::TempDir dir_;
  std::shared_ptr<OnnxAsrAdapter> adapter_;
};

TEST_F(LocalAdapter, RecognisesARecordingWithEachModelFamily) {
  mf::install_sensevoice(model_dir(kSenseVoiceId));
  mf::install_parakeet(model_dir(kParakeetV3Id));
  mf::install_parakeet(model_dir(kParakeetV2Id));
  for (std::string_view id : {kSenseVoiceId, kParakeetV3Id, kParakeetV2Id}) {
    auto text = recognise(std::string(id), tone_48k(1.5));
    ASSERT_TRUE(text) << id << ": " << text.error();
    EXPECT_EQ(*text, "hello world") << id;
  }
}

// The desktop tests give the tiny model the words their spoken clip says.
TEST_F(LocalAdapter, TheTinyModelHearsTheWordsItsTableSpells) {
  EXPECT_EQ(mf::sensevoice_tokens_json_hearing("hello world"), mf::sensevoice_tokens_json());
  EXPECT_EQ(mf::sensevoice_tokens_json_hearing("hello"), "");
  EXPECT_EQ(mf::sensevoice_tokens_json_hearing("run \"x\""), "");
  mf::install_sensevoice(model_dir(kSenseVoiceId), mf::sensevoice_tokens_json_hearing("run the sleep command"));
  auto text = recognise(std::string(kSenseVoiceId), tone_48k(1.5));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "run the sleep command.");
}

TEST_F(LocalAdapter, StreamYieldsOneFinalThenEmptyFinalsAndNeedsNoAudio) {
  mf::install_sensevoice(model_dir(kSenseVoiceId));
  auto stream = adapter_->start_stream(create_asr_config(std::nullopt, std::string(kSenseVoiceId)));
  ASSERT_TRUE(stream) << stream.error();
  auto& s = **stream;
  EXPECT_EQ(*s.next_event(), AsrEvent::final_text(""));
  auto audio = tone_48k(1.0);
  ASSERT_TRUE(s.send_audio(std::span(audio).first(24000)));
  ASSERT_TRUE(s.send_audio(std::span(audio).subspan(24000)));
  EXPECT_TRUE(s.keepalive_if_idle(std::chrono::seconds(100)));
  EXPECT_EQ(*s.next_event(), AsrEvent::final_text("hello world"));
  EXPECT_EQ(*s.next_event(), AsrEvent::final_text(""));
  EXPECT_FALSE(s.take_server_timing());
  EXPECT_FALSE(s.take_ai_correction_texts());
  EXPECT_FALSE(s.session_id());
  EXPECT_TRUE(s.close());
}

TEST_F(LocalAdapter, FailedRecognitionKeepsTheAudioUntilClose) {
  mf::install_sensevoice(model_dir(kSenseVoiceId));
  auto stream = adapter_->start_stream(create_asr_config(std::nullopt, std::string(kSenseVoiceId)));
  ASSERT_TRUE(stream);
  // A tenth of a second gives only the tag frames of the tiny model: no text.
  auto audio = tone_48k(0.1);
  (void)(*stream)->send_audio(audio);
  for (int i = 0; i < 2; ++i) {
    auto event = (*stream)->next_event();
    ASSERT_FALSE(event);
    EXPECT_EQ(event.error(), "Failed to decode tokens: no valid text found");
  }
  (void)(*stream)->close();
  EXPECT_EQ(*(*stream)->next_event(), AsrEvent::final_text(""));
}

TEST_F(LocalAdapter, StopRequestEndsTheWaitAndKeepsTheAudio) {
  mf::install_parakeet(model_dir(kParakeetV3Id));
  auto stream = adapter_->start_stream(create_asr_config(std::nullopt, std::string(kParakeetV3Id)));
  ASSERT_TRUE(stream);
  auto audio = tone_48k(0.5);
  (void)(*stream)->send_audio(audio);
  std::stop_source stop;
  stop.request_stop();
  auto stopped = (*stream)->next_event(stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), asr::kStoppedMessage);
  EXPECT_EQ(*(*stream)->next_event(), AsrEvent::final_text("hello world"));
}

// Holds every thread of the process's blocking pool until it is dropped, so
// that a job given to the pool waits in its queue meanwhile.
class PoolHold {
 public:
  PoolHold() {
    const std::size_t threads = rt::blocking_pool().thread_count();
    for (std::size_t i = 0; i < threads; ++i) {
      (void)rt::spawn_blocking([this] {
        std::unique_lock lock(mutex_);
        ++holding_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        --holding_;
        changed_.notify_all();
      });
    }
    std::unique_lock lock(mutex_);
    held_ = changed_.wait_for(lock, test_support::kHangBound, [&] { return holding_ == threads; });
  }
  // Waits until every holder has left: a holder still waking up would
  // otherwise lock a mutex that is gone.
  ~PoolHold() {
    std::unique_lock lock(mutex_);
    released_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return holding_ == 0; });
  }
  bool held() const { return held_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t holding_ = 0;
  bool released_ = false;
  bool held_ = false;
};

TEST_F(LocalAdapter, ACallersTimeLimitEndsTheWaitBeforeRecognitionEnds) {
  mf::install_sensevoice(model_dir(kSenseVoiceId));
  auto config = create_asr_config(std::nullopt, std::string(kSenseVoiceId));
  config.intra_threads = 1;
  auto stream = adapter_->start_stream(config);
  ASSERT_TRUE(stream) << stream.error();
  auto audio = tone_48k(1.0);
  (void)(*stream)->send_audio(audio);

  std::stop_source limit;
  std::future<Result<AsrEvent>> waiting;  // outlives the hold, which it may need released
  std::optional<PoolHold> hold(std::in_place);
  ASSERT_TRUE(hold->held());
  waiting = std::async(std::launch::async, [&] { return (*stream)->next_event(limit.get_token()); });
  // Recognition is queued and cannot begin while the pool is held: only the
  // limit can end this wait.
  ASSERT_TRUE(test_support::wait_until([] { return rt::blocking_pool().queued() == 1; }));
  limit.request_stop();
  ASSERT_EQ(waiting.wait_for(test_support::kHangBound), std::future_status::ready);
  auto stopped = waiting.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), asr::kStoppedMessage);
  EXPECT_EQ(rt::blocking_pool().queued(), 1u) << "the abandoned recognition has not begun";
  hold.reset();

  // The audio is kept for the next call, which recognises it in full.
  auto event = (*stream)->next_event();
  ASSERT_TRUE(event) << event.error();
  EXPECT_EQ(*event, AsrEvent::final_text("hello world"));
}

TEST_F(LocalAdapter, StartFailuresCarryTheLoadersText) {
  // Not installed.
  auto missing = adapter_->start_stream(create_asr_config(std::nullopt, std::string(kSenseVoiceId)));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kNotDownloadedMessage);

  // Damaged model file.
  mf::install_sensevoice(model_dir(kSenseVoiceId));
  mf::write(model_dir(kSenseVoiceId) / "model.onnx", "not a model");
  auto damaged = adapter_->start_stream(create_asr_config(std::nullopt, std::string(kSenseVoiceId)));
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().starts_with("Failed to create session: ")) << damaged.error();

}

TEST_F(LocalAdapter, ParakeetFilesDecideTheEngineAndAMissingGraphCachesNothing) {
  // An id the catalogue does not know is checked against the SenseVoice files;
  // the encoder file makes it a Parakeet model, whose third graph is missing.
  const fs::path dir = model_dir("custom-model");
  mf::install_parakeet(dir);
  fs::remove(dir / "nemo128.onnx");
  mf::write(dir / "model.onnx", "x");
  mf::write(dir / "tokens.json", "[]");
  mf::write(dir / "config.yaml", "x");
  auto r = adapter_->start_stream(create_asr_config(std::nullopt, "custom-model"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to read model file: ")) << r.error();
  EXPECT_TRUE(adapter_->cache_summary().parakeet_models.empty());

  // The SenseVoice id with an encoder beside it runs as Parakeet.
  mf::install_sensevoice(model_dir(kSenseVoiceId));
  mf::install_parakeet(model_dir(kSenseVoiceId));
  auto text = recognise(std::string(kSenseVoiceId), tone_48k(0.1));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "hello world");
  EXPECT_EQ(adapter_->cache_summary().parakeet_models, std::vector<std::string>{std::string(kSenseVoiceId)});
}

TEST_F(LocalAdapter, TokensJsonWinsOverTokensTxt) {
  const fs::path dir = model_dir(kSenseVoiceId);
  mf::install_sensevoice(dir);
  // tokens.txt with other texts is ignored while tokens.json exists.
  mf::write(dir / "tokens.txt", "<unk>\n<s>\n</s>\n<|en|>\n<|NEUTRAL|>\n\xE2\x96\x81goodbye 5\n\xE2\x96\x81pla\nnet\n.\n");
  auto first = recognise(std::string(kSenseVoiceId), tone_48k(1.0));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "hello world");
}

TEST_F(LocalAdapter, UnloadOtherModelsKeepsOnlyTheNamedOne) {
  mf::install_sensevoice(model_dir(kSenseVoiceId));
  mf::install_parakeet(model_dir(kParakeetV3Id));
  mf::install_parakeet(model_dir(kParakeetV2Id));
  for (std::string_view id : {kSenseVoiceId, kParakeetV3Id, kParakeetV2Id}) {
    ASSERT_TRUE(adapter_->start_stream(create_asr_config(std::nullopt, std::string(id))));
  }
  adapter_->unload_other_models(kParakeetV3Id);
  auto c = adapter_->cache_summary();
  EXPECT_TRUE(c.sensevoice_sessions.empty());
  EXPECT_TRUE(c.sensevoice_tokens.empty());
  EXPECT_EQ(c.parakeet_models, std::vector<std::string>{std::string(kParakeetV3Id)});

  ASSERT_TRUE(adapter_->start_stream(create_asr_config(std::nullopt, std::string(kSenseVoiceId))));
  adapter_->unload_other_models(kSenseVoiceId);
  c = adapter_->cache_summary();
  EXPECT_EQ(c.sensevoice_sessions, std::vector<std::string>{std::string(kSenseVoiceId)});
  EXPECT_TRUE(c.parakeet_models.empty());

  adapter_->unload_all_models();
  c = adapter_->cache_summary();
  EXPECT_TRUE(c.sensevoice_sessions.empty() && c.sensevoice_tokens.empty() && c.parakeet_models.empty());
}

TEST_F(LocalAdapter, StreamsOutliveAnUnloadAndShareOneModelSafely) {
  mf::install_sensevoice(model_dir(kSenseVoiceId));
  auto a = adapter_->start_stream(create_asr_config(std::nullopt, std::string(kSenseVoiceId)));
  auto b = adapter_->start_stream(create_asr_config(std::nullopt, std::string(kSenseVoiceId)));
  ASSERT_TRUE(a && b);
  adapter_->unload_all_models();
  auto audio = tone_48k(1.0);
  (void)(*a)->send_audio(audio);
  (void)(*b)->send_audio(audio);
  auto fa = std::async(std::launch::async, [&] { return (*a)->next_event(); });
  auto fb = std::async(std::launch::async, [&] { return (*b)->next_event(); });
  auto ea = fa.get();
  auto eb = fb.get();
  ASSERT_TRUE(ea && eb);
  EXPECT_EQ(*ea, AsrEvent::final_text("hello world"));
  EXPECT_EQ(*eb, AsrEvent::final_text("hello world"));
}

TEST_F(LocalAdapter, CoreMlIsNeverRequiredToBuildASession) {
  for (bool coreml : {true, false}) {
    asr::AsrEngineConfig config = create_asr_config(std::nullopt, "x");
    config.use_coreml = coreml;
    config.intra_threads = 1;
    auto s = create_session(mf::made("smoke.onnx"), config);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ((*s)->input_names(), std::vector<std::string>{"x"});
  }
  auto missing = create_session(dir_.path() / "absent.onnx", create_asr_config(std::nullopt, "x"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to read model file: "));
}

TEST_F(LocalAdapter, WarmupCommandLoadsTheConfiguredModelAndDropsTheRest) {
  mf::install_sensevoice(model_dir(kSenseVoiceId));
  mf::install_parakeet(model_dir(kParakeetV3Id));
  ASSERT_TRUE(adapter_->start_stream(create_asr_config(std::nullopt, std::string(kSenseVoiceId))));
  Events events;
  warmup_model(*adapter_, {{"local_parakeet", std::nullopt}, std::string("en")}, std::nullopt, events.emitter());
  EXPECT_EQ(events.names(), (std::vector<std::string>{"model-warmup-started", "model-warmup-completed"}));
  auto c = adapter_->cache_summary();
  EXPECT_TRUE(c.sensevoice_sessions.empty());
  EXPECT_TRUE(c.sensevoice_tokens.empty());
  EXPECT_EQ(c.parakeet_models, std::vector<std::string>{std::string(kParakeetV3Id)});
}

TEST_F(LocalAdapter, WarmupReportsOnlyWhatHappened) {
  struct Case {
    const char* name;
    std::string provider;
    bool damaged;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"cloud provider", "volcengine", false, {}},
      {"not installed", "local", false, {"model-warmup-started"}},
      {"damaged", "local", true, {"model-warmup-started", "model-warmup-failed"}},
  };
  for (const auto& c : cases) {
    if (c.damaged) {
      mf::install_sensevoice(model_dir(kSenseVoiceId));
      mf::write(model_dir(kSenseVoiceId) / "model.onnx", "garbage");
    }
    Events events;
    warmup_model(*adapter_, {{c.provider, std::nullopt}, std::nullopt}, std::nullopt, events.emitter());
    EXPECT_EQ(events.names(), c.want) << c.name;
    if (c.damaged) {
      const std::string payload = events.seen.back().second;
      EXPECT_TRUE(payload.starts_with("\"Failed to create session: ")) << payload;
    }
  }
}

TEST_F(LocalAdapter, StartupWarmupPreparesAMissingModelDirectoryQuietly) {
  Events events;
  run_startup_warmup(*adapter_, {{"local", std::nullopt}, std::nullopt}, events.emitter());
  EXPECT_TRUE(events.names().empty());
  EXPECT_EQ(test_support::slurp(model_dir(kSenseVoiceId) / "tokens.json"), "[\"<unk>\"]");
  EXPECT_EQ(test_support::slurp(model_dir(kSenseVoiceId) / "config.yaml"), "model: tiny\n");
}

TEST_F(LocalAdapter, StartupWarmupWaitsTwoSecondsThenReadsTheCurrentSettings) {
  mf::install_parakeet(model_dir(kParakeetV2Id));
  rt::ManualClock clock;
  rt::Runtime runtime(clock);
  Events events;
  auto task = post_startup_warmup(
      runtime, adapter_,
      [] { return std::optional<WarmupSettings>({{"local_parakeet", std::string(kParakeetV2Id)}, {}}); },
      WarmupSettings{{"local", std::nullopt}, std::nullopt}, events.emitter());
  ASSERT_TRUE(clock.wait_for_sleepers(1, test_support::kHangBound));
  clock.advance(std::chrono::milliseconds(1999));
  // Still armed: its two seconds have not passed.
  ASSERT_TRUE(clock.wait_for_sleepers(1, test_support::kHangBound));
  EXPECT_FALSE(task.is_finished());
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(task.wait_for(test_support::kHangBound));
  EXPECT_EQ(events.names(), (std::vector<std::string>{"model-warmup-started", "model-warmup-completed"}));
  EXPECT_EQ(adapter_->cache_summary().parakeet_models, std::vector<std::string>{std::string(kParakeetV2Id)});
}

}  // namespace
