#include "processing/streaming.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "audio_format/audio_utils.hpp"
#include "base/localized.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "config/asr_catalog.hpp"
#include "processing/deadline.hpp"
#include "processing/final_wait.hpp"

using localized::format_localized;
using localized::simplify_asr_error;

namespace processing {

namespace {

using namespace std::chrono_literals;

constexpr auto kPollInterval = 10ms;
constexpr auto kSendGap = 50ms;
constexpr auto kDrainSlice = 1ms;
constexpr auto kDrainRead = 25ms;
constexpr auto kKeepaliveIdle = 10s;

class Session {
 public:
  Session(rt::Clock& clock, OpenedStream opened, StreamingLoopInputs& in, std::stop_token stop)
      : clock_(clock), opened_(std::move(opened)), in_(in), stop_(std::move(stop)) {}

  StreamingOutcome run() {
    logging::debug("[CloudASR-Streaming] WebSocket connected, starting audio processing loop");
    last_send_ = clock_.now();
    if (auto done = stream_audio(); !done) return failed(done.error());
    if (auto done = finish_audio(); !done) return failed(done.error());
    return wait_for_final();
  }

 private:
  asr::AsrStream& stream() { return *opened_.stream; }

  StreamingOutcome failed(std::string message) {
    (void)stream().close();
    return std::unexpected(CloudStreamingFailure{std::move(message), std::move(session_samples_)});
  }

  Status drain(rt::Duration d) {
    if (opened_.drain == DrainKind::None) return {};
    auto drained = drain_asr_events_for_kind(stream(), opened_.drain, clock_, d, stop_);
    if (!drained) return fail(std::move(drained.error().message));
    return {};
  }

  Status send_piece(std::span<const std::int16_t> piece) {
    auto converted = audio_utils::resample_audio(piece, 48000, 16000);
    if (converted.empty()) return {};
    if (auto sent = send_audio_with_timeout(stream(), converted, clock_); !sent) return fail(std::move(sent.error().message));
    total_sent_ += converted.size();
    return {};
  }

  Status send_one_chunk() {
    if (!catching_up_) {
      auto since = clock_.now() - last_send_;
      if (since < kSendGap) {
        if (opened_.drain == DrainKind::None) {
          clock_.sleep_until(last_send_ + kSendGap, stop_);
        } else if (auto drained = drain(kSendGap - since); !drained) {
          return drained;
        }
      }
    }
    const auto n = opened_.chunk_samples;
    std::vector<std::int16_t> piece(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    if (auto sent = send_piece(piece); !sent) return sent;
    last_send_ = clock_.now();
    return drain(kDrainSlice);
  }

  Status stream_audio() {
    for (;;) {
      if (stop_.stop_requested()) return fail(std::string(asr::kStoppedMessage));
      if (!stopped_) {
        auto signal = in_.stop_signal ? in_.stop_signal->recv_for(0ms, stop_)
                                      : std::expected<std::string, rt::RecvError>(std::unexpected(rt::RecvError::Closed));
        if (signal || signal.error() == rt::RecvError::Closed) {
          trigger_source_ = signal ? *signal : std::string();
          stopped_ = true;
          logging::debug("[CloudASR-Streaming] Stop signal received with trigger_source '{}', processing remaining audio",
                         trigger_source_);
          continue;
        }
      }
      clock_.sleep_until(clock_.now() + kPollInterval, stop_);
      while (in_.chunks) {
        auto chunk = in_.chunks->try_recv();
        if (!chunk) break;
        session_samples_.insert(session_samples_.end(), chunk->begin(), chunk->end());
        if (in_.last_samples) {
          in_.last_samples->with([&](std::vector<std::int16_t>& all) { all.insert(all.end(), chunk->begin(), chunk->end()); });
        }
        pending_.insert(pending_.end(), chunk->begin(), chunk->end());
        while (pending_.size() >= opened_.chunk_samples) {
          if (auto sent = send_one_chunk(); !sent) return sent;
        }
      }
      catching_up_ = false;
      if (stopped_) return {};
      if (auto drained = drain(kDrainSlice); !drained) return drained;
    }
  }

  Status finish_audio() {
    if (!pending_.empty()) {
      if (auto sent = send_piece(pending_); !sent) return sent;
      pending_.clear();
    }
    logging::debug("[CloudASR-Streaming] Sent total {} samples ({:.2f}s) to cloud ASR", total_sent_,
                   static_cast<double>(total_sent_) / 16000.0);
    if (auto flushed = stream().flush(); !flushed) {
      return fail(format_localized("音频刷新失败: {}", "Failed to flush audio: {}", flushed.error()));
    }
    logging::debug("[CloudASR-Streaming] Audio flush sent, waiting for transcription result...");
    return {};
  }

  StreamingOutcome wait_for_final() {
    const auto started = clock_.now();
    auto text = await_final_text(stream(), clock_, stop_);
    if (!text) return failed(std::move(text.error().message));
    CloudStreamingResult result;
    result.text = std::move(*text);
    result.server_timing = stream().take_server_timing();
    result.ai_correction_texts = stream().take_ai_correction_texts();
    if (auto id = stream().session_id()) result.session_id = std::string(*id);
    const auto waited = clock_.now() - started;
    logging::info("[CloudASR-Streaming] Transcription completed in {:.2f}s: {} chars, trigger_source: {}",
                  std::chrono::duration<double>(waited).count(), result.text.size(), trigger_source_);
    if (auto closed = stream().close(); !closed) {
      // The text is in hand; a failed goodbye does not undo it.
      logging::warn("[CloudASR-Streaming] Closing the stream failed: {}", closed.error());
    }
    result.text = aliyun_result_text_for_audio(in_.config.provider, std::move(result.text), is_near_silent(session_samples_));
    result.final_wait_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
    result.trigger_source = std::move(trigger_source_);
    result.samples = std::move(session_samples_);
    return result;
  }

  rt::Clock& clock_;
  OpenedStream opened_;
  StreamingLoopInputs& in_;
  std::stop_token stop_;
  std::vector<std::int16_t> pending_;
  std::vector<std::int16_t> session_samples_;
  std::size_t total_sent_ = 0;
  rt::TimePoint last_send_;
  bool catching_up_ = true;
  bool stopped_ = false;
  std::string trigger_source_;
};

}  // namespace

namespace {

const FinalWaitTexts kCloudWait{"[CloudASR]",
                                kCloudTimedOut,
                                "Cloud transcription error: {}",
                                "Cloud transcription failed: {}",
                                true,
                                "云端转写错误: {}",
                                "云端转写失败: {}",
                                /*close_at_end=*/false};

}  // namespace

asr::SpeechResult<std::string> await_final_text(asr::AsrStream& stream, rt::Clock& clock, std::stop_token stop) {
  return wait_for_final_text(stream, kCloudWait, kFinalWait, clock, stop);
}

asr::SpeechResult<std::string> await_final_text(asr::TypedAsrStream& stream, rt::Clock& clock, std::stop_token stop) {
  return wait_for_final_text(stream, kCloudWait, kFinalWait, clock, stop);
}

bool is_near_silent(std::span<const std::int16_t> samples) {
  if (samples.size() < 48000) return false;
  int peak = 0;
  for (auto s : samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
  return peak < 10;
}

std::string aliyun_result_text_for_audio(std::string_view provider, std::string text, bool near_silent) {
  if (!config::asr_catalog::is(provider, config::asr_catalog::Service::Aliyun) || !near_silent ||
      unicode_text::trim(text).empty()) {
    return text;
  }
  logging::warn("[CloudASR] dropping Aliyun ASR result for near-silent audio: {} chars",
                unicode_text::count_chars(text));
  return {};
}

const DrainMessages& drain_messages(DrainKind kind) {
  static const DrainMessages kSoniox{"发送 Soniox ASR 保活消息失败: {}", "Failed to send Soniox ASR keepalive: {}",
                                     "读取 Soniox ASR 结果失败: {}",     "Failed to read Soniox ASR result: {}",
                                     "Soniox ASR 在录音结束前提前结束",  "Soniox ASR ended before recording finished",
                                     "Soniox ASR 错误: {}",              "Soniox ASR error: {}"};
  static const DrainMessages kElevenLabs{
      "发送 ElevenLabs ASR 保活消息失败: {}", "Failed to send ElevenLabs ASR keepalive: {}",
      "读取 ElevenLabs ASR 结果失败: {}",     "Failed to read ElevenLabs ASR result: {}",
      "ElevenLabs ASR 在录音结束前提前结束",  "ElevenLabs ASR ended before recording finished",
      "ElevenLabs ASR 错误: {}",              "ElevenLabs ASR error: {}"};
  static const DrainMessages kOpenAi{
      "发送 OpenAI Realtime ASR 保活消息失败: {}", "Failed to send OpenAI Realtime ASR keepalive: {}",
      "读取 OpenAI Realtime ASR 结果失败: {}",     "Failed to read OpenAI Realtime ASR result: {}",
      "OpenAI Realtime ASR 在录音结束前提前结束",  "OpenAI Realtime ASR ended before recording finished",
      "OpenAI Realtime ASR 错误: {}",              "OpenAI Realtime ASR error: {}"};
  static const DrainMessages kFunAsr{"发送阿里云 ASR 保活消息失败: {}", "Failed to send Aliyun ASR keepalive: {}",
                                     "读取阿里云 ASR 结果失败: {}",     "Failed to read Aliyun ASR result: {}",
                                     "阿里云 ASR 在录音结束前提前结束",  "Aliyun ASR ended before recording finished",
                                     "阿里云 ASR 错误: {}",              "Aliyun ASR error: {}"};
  static const DrainMessages kMember{"发送会员 ASR 保活消息失败: {}", "Failed to send member ASR keepalive: {}",
                                     "读取会员 ASR 结果失败: {}",     "Failed to read member ASR result: {}",
                                     "会员 ASR 在录音结束前提前结束",  "Member ASR ended before recording finished",
                                     "会员 ASR 错误: {}",              "Member ASR error: {}"};
  switch (kind) {
    case DrainKind::ElevenLabs: return kElevenLabs;
    case DrainKind::OpenAiRealtime: return kOpenAi;
    case DrainKind::FunAsr: return kFunAsr;
    case DrainKind::Member: return kMember;
    default: return kSoniox;
  }
}

asr::SpeechResult<void> drain_asr_events(asr::AsrStream& stream, const DrainMessages& m, rt::Clock& clock,
                                         rt::Duration duration, std::stop_token stop, std::string* latest) {
  using Kind = asr::SpeechFailure::Kind;
  const auto end = clock.now() + duration;
  auto keep = [&](const std::string& text) {
    if (latest && !unicode_text::trim(text).empty()) *latest = text;
  };
  for (;;) {
    if (auto kept = stream.keepalive_if_idle(kKeepaliveIdle); !kept) {
      return asr::speech_failed(Kind::Network,
                                format_localized(m.keepalive_zh, m.keepalive_en, simplify_asr_error(kept.error())));
    }
    if (clock.now() >= end || stop.stop_requested()) return {};
    Deadline deadline(clock, std::min<rt::Duration>(end - clock.now(), kDrainRead), stop);
    auto event = stream.next_event(deadline.token());
    if (!event) {
      if (deadline.expired() || stop.stop_requested()) continue;
      return asr::speech_failed(Kind::Network, format_localized(m.read_zh, m.read_en, simplify_asr_error(event.error())));
    }
    if (const auto* partial = event->as_partial()) keep(partial->text);
    if (const auto* final_event = event->as_final()) {
      keep(final_event->text);
      return asr::speech_failed(Kind::Provider, std::string(edition::text(m.ended_zh, m.ended_en)));
    }
    if (const auto* error = event->as_error()) {
      return asr::speech_failed(error->kind, format_localized(m.error_zh, m.error_en, error->message));
    }
  }
}

asr::SpeechResult<void> drain_asr_events_for_kind(asr::AsrStream& stream, DrainKind kind, rt::Clock& clock,
                                                  rt::Duration duration, std::stop_token stop) {
  return drain_asr_events(stream, drain_messages(kind), clock, duration, std::move(stop));
}

asr::SpeechResult<void> send_audio_with_timeout(asr::AsrStream& stream, std::span<const std::int16_t> samples,
                                                rt::Clock& clock) {
  using Kind = asr::SpeechFailure::Kind;
  const auto started = clock.now();
  auto sent = stream.send_audio(samples);
  if (sent) return {};
  if (clock.now() - started >= kStreamWriteLimit) return asr::speech_failed(Kind::TimedOut, std::string(kSendAudioTimedOut));
  // The stream did not take the audio: the connection is the trouble.
  return asr::speech_failed(Kind::Network, format_localized("发送音频失败: {}", "Failed to send audio: {}", sent.error()));
}

std::vector<std::int16_t> drain_audio_rx(const audio_thread::ChunkReceiver& chunks) {
  std::vector<std::int16_t> all;
  if (!chunks) return all;
  while (auto chunk = chunks->try_recv()) all.insert(all.end(), chunk->begin(), chunk->end());
  return all;
}

StreamingOutcome process_cloud_asr_streaming(rt::Clock& clock, const StreamConnector& connect, StreamingLoopInputs in,
                                             std::stop_token stop) {
  logging::info("[CloudASR-Streaming] Starting real-time streaming ASR (provider: {})...", in.config.provider);
  auto opened =
      connect ? connect(in.config, stop)
              : ConnectResult(connect_failed(fmt::format("Unsupported cloud ASR provider: {}", in.config.provider)));
  if (!opened) {
    return std::unexpected(
        CloudStreamingFailure{std::move(opened.error().message), drain_audio_rx(in.chunks), opened.error().kind,
                              opened.error().speech});
  }
  Session session(clock, std::move(*opened), in, stop);
  return session.run();
}

}  // namespace processing
