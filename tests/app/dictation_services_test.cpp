// The recording flow's processing of this program: a local model's text, and
// a plain error for what the program cannot process yet.
#include "app/dictation_services.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "asr/model_fixtures.hpp"
#include "asr/model_manager.hpp"
#include "asr/onnx_adapter.hpp"
#include "support/temp_dir.hpp"

namespace {

using asr::onnx_adapter::DownloadStateCell;
using asr::onnx_adapter::ModelManagerOptions;
using asr::onnx_adapter::OnnxAsrAdapter;

std::vector<std::int16_t> tone_48k(double seconds) {
  std::vector<std::int16_t> s(static_cast<std::size_t>(48000 * seconds));
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::int16_t>(8000 * std::sin(i * 0.05));
  return s;
}

class Dictation : public ::testing::Test {
 protected:
  Dictation() {
    ModelManagerOptions options;
    options.models_root = dir_.path() / "models";
    adapter_ = std::make_shared<OnnxAsrAdapter>(std::make_shared<DownloadStateCell>(), options);
  }

  test_support::TempDir dir_;
  std::shared_ptr<OnnxAsrAdapter> adapter_;
};

TEST_F(Dictation, TheConfiguredLocalModelRecognisesTheWholeRecording) {
  config::AppConfig config;
  config.asr.provider = "local";
  EXPECT_FALSE(dictation_services::recognise_locally(*adapter_, config, tone_48k(1.5), {}));

  model_fixtures::install_sensevoice(dir_.path() / "models" / "sensevoice-small");
  auto text = dictation_services::recognise_locally(*adapter_, config, tone_48k(1.5), {});
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "hello world");
}

TEST_F(Dictation, WhatThisProgramCannotProcessEndsWithAnError) {
  model_fixtures::install_sensevoice(dir_.path() / "models" / "sensevoice-small");
  auto app = std::make_shared<RecordingApp>();
  app->state = config::AppState::create();
  dictation_services::add_to(app->services, app, platform::Desktop{});
  struct Case {
    std::string provider;
    std::string trigger;
    std::string error;
  } cases[] = {
      {"soniox", "keyboard_presshold", "Transcription with soniox is not available in this build"},
      {"local", "keyboard_presshold_assistant", "The voice assistant is not available in this build"},
  };
  for (const auto& c : cases) {
    ProcessAudioInputs inputs;
    inputs.config.asr.provider = c.provider;
    inputs.samples = tone_48k(1.5);
    inputs.trigger_source = c.trigger;
    inputs.adapter = adapter_;
    auto processed = app->services.process_audio_data(std::move(inputs), {});
    ASSERT_FALSE(processed) << c.provider;
    EXPECT_EQ(processed.error(), c.error);
  }
}

}  // namespace
