// Capture-path costs: the data callback must keep up with the device in real
// time, and recognition resamples whole recordings.
#include <benchmark/benchmark.h>

#include <cmath>

#include "audio/audio_devices.hpp"
#include "audio/audio_thread.hpp"
#include "audio_format/audio_utils.hpp"
#include "platform/fake/audio.hpp"

namespace {

// One 10 ms buffer of stereo 16-bit audio through the data callback while recording.
void BM_CaptureCallbackStereoI16(benchmark::State& state) {
  auto host = std::make_shared<platform::fake::FakeAudioHost>();
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  host->add_device(platform::fake::make_device("Mic", platform::InterfaceKind::Usb,
                                               platform::InputConfig{2, rate, platform::SampleFormat::I16}));
  host->set_default_input("Mic");
  audio_thread::Environment env;
  env.host = host;
  auto t = audio_thread::AudioThread::create(std::nullopt, env);
  if (!t || !t->start_streaming()) {
    state.SkipWithError("audio thread did not start");
    return;
  }
  std::vector<std::int16_t> buffer(2 * rate / 100);
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::int16_t>(8000 * std::sin(i * 0.05));
  auto rx = t->get_receiver();
  for (auto _ : state) {
    host->deliver_i16("Mic", buffer);
    while ((*rx)->try_recv()) {
    }
  }
  (void)t->stop_streaming();
}
BENCHMARK(BM_CaptureCallbackStereoI16)->Arg(48000)->Arg(44100)->Arg(96000);

void BM_ResampleRecordingTo16k(benchmark::State& state) {
  audio_utils::Samples recording(48000 * 60);
  for (std::size_t i = 0; i < recording.size(); ++i) recording[i] = static_cast<std::int16_t>(8000 * std::sin(i * 0.01));
  for (auto _ : state) benchmark::DoNotOptimize(audio_utils::resample_audio(recording, 48000, 16000));
}
BENCHMARK(BM_ResampleRecordingTo16k)->Unit(benchmark::kMillisecond);

void BM_WavRoundTrip(benchmark::State& state) {
  audio_utils::Samples recording(48000 * 60, 1234);
  for (auto _ : state) {
    auto wav = audio_utils::pcm16_to_wav(recording, 48000);
    benchmark::DoNotOptimize(audio_utils::wav_to_pcm16(*wav));
  }
}
BENCHMARK(BM_WavRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace
