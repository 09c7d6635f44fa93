#include "audio/audio_thread.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <soxr.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <utility>
#include <vector>

#include "audio/audio_devices.hpp"
#include "base/logging.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/mutex.hpp"
#include "rt/task.hpp"

namespace audio_thread {

namespace {

using Clock = rt::Clock;
using std::chrono::milliseconds;

constexpr float kI16ToFloat = 1.0f / 32768.0f;
constexpr auto kLevelInterval = milliseconds(50);
constexpr int kPlayAttempts = 3;
constexpr auto kPlayRetryPause = milliseconds(100);
constexpr auto kFinalChunkWait = milliseconds(1000);
constexpr auto kShutdownJoinLimit = milliseconds(5000);
constexpr auto kTimerInterval = milliseconds(100);
constexpr std::int64_t kWarningSeconds = 240;
constexpr std::int64_t kLimitSeconds = 299;
constexpr auto kRebindCooldown = std::chrono::seconds(10);
constexpr auto kPendingBound = milliseconds(1000);
constexpr std::uint32_t kSilencePeak = 10;
constexpr std::uint32_t kQuietPeak = 2000;
constexpr std::uint32_t kClippingPeak = 30001;
constexpr std::uint32_t kGainTarget = 26213;

Clock& clock_of(const Environment& env) { return env.clock ? *env.clock : rt::default_clock(); }

void emit(const Environment& env, std::string_view event, const nlohmann::ordered_json& payload) {
  if (env.app) (void)env.app->emit(event, payload);
}

std::string debug_device(const std::optional<std::string>& d) {
  return d ? fmt::format("Some(\"{}\")", *d) : std::string("None");
}

const char* send_error_text(rt::SendError e) {
  return e == rt::SendError::Full ? "sending on a full channel" : "sending on a closed channel";
}

// ---- capture state shared between the loop and the data callbacks ----

// The loop owns it; callbacks read the swappable slots without taking a lock
// of ours (std::atomic<shared_ptr> uses a short internal one).
struct CaptureShared {
  rt::Mutex buffer_mutex;
  Samples buffer GUARDED_BY(buffer_mutex);
  std::atomic<bool> recording{false};
  // Counts started recordings, so that a timer left from an earlier recording
  // never counts the next one's time from its own start.
  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> streaming{false};
  std::atomic<bool> volume_monitoring{false};
  std::atomic<std::shared_ptr<ChunkChannel>> chunk_sender;
  std::atomic<std::shared_ptr<const EventSink>> level_target;
  std::atomic<std::shared_ptr<const std::string>> device_id;
  // 0 undetected, 1 Average, k + 2 SingleChannel(k). Cleared by the loop for
  // every new stream so each stream detects its layout afresh.
  std::atomic<std::uint8_t> channel_mode_cache{0};
  std::shared_ptr<Clock> clock;

  Clock& clk() const { return clock ? *clock : rt::default_clock(); }
};

struct SoxrDeleter {
  void operator()(soxr_t s) const { soxr_delete(s); }
};

struct CaptureCallbackState {
  rt::TimePoint last_level;
  std::shared_ptr<CaptureShared> shared;
  std::uint32_t sample_rate = kTargetRate;
  float ratio = 1.0f;
  std::uint16_t channels = 1;
  bool needs_resample = false;
  // Rates above 48 kHz go down through a filtering resampler that keeps its
  // state across buffers; rates below are interpolated.
  std::unique_ptr<std::remove_pointer_t<soxr_t>, SoxrDeleter> downsampler;
};

std::uint8_t encode_mode(ChannelMode m) {
  return m.kind == ChannelModeKind::Average ? 1 : static_cast<std::uint8_t>(m.channel + 2);
}
ChannelMode decode_mode(std::uint8_t v) {
  if (v <= 1) return ChannelMode{};
  return ChannelMode{ChannelModeKind::SingleChannel, static_cast<std::uint8_t>(v - 2)};
}

std::int16_t float_to_i16(float x) {
  if (std::isnan(x)) return 0;
  return static_cast<std::int16_t>(std::trunc(std::clamp(x, -1.0f, 1.0f) * 32767.0f));
}

std::uint64_t unix_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(since).count());
}

template <class T>
float to_float(T s) {
  if constexpr (std::is_same_v<T, float>) {
    return s;
  } else if constexpr (std::is_same_v<T, std::int16_t>) {
    return static_cast<float>(s) * kI16ToFloat;
  } else {
    return static_cast<float>(s) / 32767.5f - 1.0f;
  }
}

template <class T>
void measure_level(CaptureCallbackState& st, std::span<const T> samples) {
  auto& sh = *st.shared;
  auto now = sh.clk().now();
  if (now - st.last_level < kLevelInterval) return;  // a clock that went back counts as no time
  st.last_level = now;
  const std::size_t ch = st.channels;
  float sum = 0.0f;
  std::size_t count = 0;
  if (ch <= 1) {
    for (T s : samples) {
      float v = to_float(s);
      sum += v * v;
    }
    count = samples.size();
  } else {
    for (std::size_t f = 0; f * ch < samples.size(); ++f) {
      float frame = 0.0f;
      std::size_t end = std::min(samples.size(), (f + 1) * ch);
      for (std::size_t i = f * ch; i < end; ++i) frame += to_float(samples[i]);
      frame /= static_cast<float>(ch);
      sum += frame * frame;
      ++count;
    }
  }
  float rms = count == 0 ? 0.0f : std::sqrt(sum / static_cast<float>(count));
  auto target = sh.level_target.load();
  if (!target || !*target) return;
  auto id = sh.device_id.load();
  (void)(*target)(events::kRealTimeVolume, level_payload(id ? *id : std::string(), rms));
}

ChannelMode channel_mode_for(CaptureShared& sh, std::span<const float> samples, std::uint16_t channels,
                             std::uint32_t rate) {
  std::uint8_t cached = sh.channel_mode_cache.load();
  if (cached != 0) return decode_mode(cached);
  ChannelMode mode = detect_channel_mode(samples, channels, rate);
  sh.channel_mode_cache.store(encode_mode(mode));
  logging::debug("[Audio] Channel mode detected and cached: {}", mode.debug_text());
  return mode;
}

std::vector<float> downsample(CaptureCallbackState& st, std::span<const float> mono) {
  std::vector<float> out(static_cast<std::size_t>(std::ceil(mono.size() / st.ratio)) + 16);
  std::size_t idone = 0, odone = 0;
  soxr_error_t err = soxr_process(st.downsampler.get(), mono.data(), mono.size(), &idone, out.data(),
                                  out.size(), &odone);
  if (err != nullptr) return resample_linear(mono, st.ratio);
  out.resize(odone);
  return out;
}

void store_samples(CaptureCallbackState& st, Samples&& mono16) {
  auto& sh = *st.shared;
  const bool streaming = sh.streaming.load();
  rt::MutexLock lock(sh.buffer_mutex);
  if (streaming) {
    sh.buffer.insert(sh.buffer.end(), mono16.begin(), mono16.end());
    if (sh.buffer.size() < kStreamingChunk) return;
    auto sender = sh.chunk_sender.load();
    std::size_t offset = 0;
    while (sh.buffer.size() - offset >= kStreamingChunk) {
      Samples chunk(sh.buffer.begin() + offset, sh.buffer.begin() + offset + kStreamingChunk);
      offset += kStreamingChunk;
      auto sent = sender ? sender->try_send(std::move(chunk))
                         : std::expected<void, rt::SendError>(std::unexpected(rt::SendError::Closed));
      if (!sent) logging::warn("[Audio] Streaming channel full, dropping chunk: {}", send_error_text(sent.error()));
    }
    sh.buffer.erase(sh.buffer.begin(), sh.buffer.begin() + offset);
  } else {
    if (sh.buffer.size() + mono16.size() <= kRecordingLimitSamples - 1) {
      sh.buffer.insert(sh.buffer.end(), mono16.begin(), mono16.end());
    } else {
      logging::warn("[Audio] Buffer full (5 min limit), dropping samples");
    }
  }
}

// The float path (float and unsigned 16-bit input, and 16-bit input that must be resampled).
void record_floats(CaptureCallbackState& st, std::vector<float> mono) {
  if (st.needs_resample) {
    mono = st.downsampler ? downsample(st, mono) : resample_linear(mono, st.ratio);
  }
  Samples out(mono.size());
  std::transform(mono.begin(), mono.end(), out.begin(), float_to_i16);
  store_samples(st, std::move(out));
}

template <class T>
void on_input_data(CaptureCallbackState& st, std::span<const T> samples) {
  auto& sh = *st.shared;
  if (sh.volume_monitoring.load()) measure_level(st, samples);
  if (!sh.recording.load()) return;
  const std::uint16_t ch = std::max<std::uint16_t>(st.channels, 1);

  if constexpr (std::is_same_v<T, std::int16_t>) {
    Samples mono;
    if (ch == 1) {
      mono.assign(samples.begin(), samples.end());
    } else {
      ChannelMode mode = decode_mode(sh.channel_mode_cache.load());
      if (sh.channel_mode_cache.load() == 0) {
        std::vector<float> as_float(samples.size());
        std::transform(samples.begin(), samples.end(), as_float.begin(), to_float<std::int16_t>);
        mode = channel_mode_for(sh, as_float, ch, st.sample_rate);
      }
      const std::size_t frames = (samples.size() + ch - 1) / ch;
      mono.reserve(frames);
      for (std::size_t f = 0; f < frames; ++f) {
        std::size_t begin = f * ch, end = std::min(samples.size(), begin + ch);
        if (mode.kind == ChannelModeKind::SingleChannel) {
          if (begin + mode.channel < end) mono.push_back(samples[begin + mode.channel]);
        } else {
          std::int32_t sum = 0;
          for (std::size_t i = begin; i < end; ++i) sum += samples[i];
          mono.push_back(static_cast<std::int16_t>(sum / static_cast<std::int32_t>(ch)));
        }
      }
    }
    if (!st.needs_resample) {
      store_samples(st, std::move(mono));
      return;
    }
    std::vector<float> f(mono.size());
    std::transform(mono.begin(), mono.end(), f.begin(), to_float<std::int16_t>);
    record_floats(st, std::move(f));
  } else {
    std::vector<float> as_float(samples.size());
    std::transform(samples.begin(), samples.end(), as_float.begin(), to_float<T>);
    if (ch == 1) {
      record_floats(st, std::move(as_float));
      return;
    }
    ChannelMode mode = channel_mode_for(sh, as_float, ch, st.sample_rate);
    record_floats(st, fold_with_mode(as_float, ch, mode));
  }
}

// ---- device resolution ----

struct ResolvedInputDevice {
  std::string name;
  std::string display_name;
  std::uint64_t topology_hash = 0;
  platform::InputConfig config;
  platform::DeviceHandle device;
  std::uint32_t sample_rate = kTargetRate;
  std::uint16_t channels = 1;
  bool needs_resample = false;
  bool fell_back = false;
};

Result<ResolvedInputDevice> resolve_input_device(const Environment& env, const std::optional<std::string>& requested) {
  auto& host = *env.host;
  ResolvedInputDevice r;
  const char* mode = "auto";
  if (is_automatic(requested)) {
    auto chosen = env.auto_select->resolve_auto_device(host);
    if (!chosen) return fail(std::string(kNoInputDevice));
    r.device = chosen->device;
    r.name = chosen->name;
    r.display_name = chosen->display_name;
    r.topology_hash = chosen->topology_hash;
  } else {
    mode = "fixed";
    std::optional<platform::DeviceHandle> found;
    if (auto devices = host.input_devices()) {
      std::vector<std::string> names;
      for (const auto& d : *devices) names.push_back(audio_devices::device_name_or_unknown(host, d));
      if (auto index = match_device_name(names, *requested)) found = (*devices)[*index];
    }
    if (found) {
      r.device = *found;
      r.display_name = audio_devices::get_display_name(host, *found);
      r.name = audio_devices::device_name_or_unknown(host, *found);
    } else {
      logging::warn("[Audio] Device '{}' not found, falling back to auto select", *requested);
      if (env.app) {
        emit(env, events::kDeviceFallback, "system");
        {
          if (auto saved = env.app->persist_device_revert(); !saved) {
            logging::warn("[Audio] Failed to persist auto-revert: {}", saved.error());
          }
          emit(env, events::kDeviceAutoReverted, *requested);
        }
      }
      if (auto chosen = env.auto_select->resolve_auto_device(host)) {
        r.device = chosen->device;
        r.name = chosen->name;
        r.display_name = chosen->display_name;
      } else if (auto def = host.default_input_device()) {
        r.device = *def;
        r.display_name = audio_devices::get_display_name(host, *def);
        r.name = audio_devices::device_name_or_unknown(host, *def);
      } else {
        return fail(std::string(kNoInputDevice));
      }
      r.fell_back = true;
    }
  }
  logging::info("[Audio] Resolved device: \"{}\" (raw: \"{}\", mode: {}{})", r.display_name, r.name, mode,
                r.fell_back ? ", fallback" : "");
  auto config = host.default_input_config(r.device);
  if (!config) return fail(config.error());
  r.config = *config;
  r.sample_rate = config->sample_rate;
  r.channels = config->channels;
  r.needs_resample = config->sample_rate != kTargetRate;
  return r;
}

// ---- error callback and recording-length timer ----

platform::ErrorCallback make_error_callback(std::shared_ptr<SharedFields> fields, std::shared_ptr<CaptureShared> capture,
                                            Environment env) {
  return [fields = std::move(fields), capture = std::move(capture), env = std::move(env)](const platform::StreamError& e) {
    logging::error("[AudioThread] Audio stream error: {}", e.text());
    using Kind = platform::StreamError::Kind;
    switch (e.kind) {
      case Kind::DeviceNotAvailable:
        logging::warn("[AudioThread] Device disconnected, triggering stop recording to save audio");
        fields->needs_rebind = true;
        capture->recording = false;
        if (env.app) {
          emit(env, events::kDeviceDisconnected, nullptr);
          env.app->request_stop_recording();
        }
        break;
      case Kind::StreamInvalidated:
        logging::warn("[AudioThread] Stream invalidated, marking for rebuild");
        fields->needs_rebind = true;
        capture->recording = false;
        if (env.app) env.app->request_stop_recording();
        break;
      case Kind::BufferUnderrun:
        logging::warn("[AudioThread] Buffer underrun detected");
        break;
      case Kind::Backend:
        logging::error("[AudioThread] Backend error: {}", e.description);
        fields->needs_rebind = true;
        capture->recording = false;
        // Capture has ended, so the recording must end too rather than run
        // silently until the five-minute limit.
        if (env.app) {
          emit(env, events::kStreamError, e.description);
          env.app->request_stop_recording();
        }
        break;
    }
  };
}

// One check of the recording-length timer, every kTimerInterval while the
// recording of `generation` runs: the warning a minute before the limit,
// then the limit. The time of the next check, or none once it is done.
struct DurationCheck {
  std::shared_ptr<CaptureShared> capture;
  std::uint64_t generation = 0;
  Environment env;
  rt::TimePoint start;
  bool warned = false;
  std::shared_ptr<std::atomic<bool>> done;

  std::optional<rt::TimePoint> operator()() {
    auto next = check();
    if (!next) done->store(true);
    return next;
  }

  std::optional<rt::TimePoint> check() {
    if (!capture->recording.load() || capture->generation.load() != generation) return std::nullopt;
    Clock& clock = clock_of(env);
    const auto now = clock.now();
    auto s = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
    if (s >= kWarningSeconds && !warned) {
      logging::info("[Audio] Recording duration warning: 1 minute remaining");
      if (env.app) {
        if (auto sent = env.app->emit(events::kRecordingWarning, nullptr)) {
          logging::info("[Audio] Sent recording-warning event");
        } else {
          logging::error("[Audio] Failed to send recording-warning: {}", sent.error());
        }
      }
      warned = true;
    }
    if (s <= kLimitSeconds) return now + kTimerInterval;
    if (!env.app) return std::nullopt;
    if (env.app->app_is_recording()) {
      logging::info("[Audio] Recording duration limit reached, auto-stopping");
      if (auto sent = env.app->emit(events::kRecordingLimitReached, nullptr)) {
        logging::info("[Audio] Sent recording-limit-reached event");
      } else {
        logging::error("[Audio] Failed to send recording-limit-reached: {}", sent.error());
      }
    } else {
      logging::info("[Audio] Recording already stopped globally, skipping limit-reached event");
    }
    return std::nullopt;
  }
};

// ---- the command loop ----

class Loop {
 public:
  Loop(Environment env, std::shared_ptr<SharedFields> fields, std::optional<std::string> requested)
      : env_(std::move(env)), fields_(std::move(fields)), requested_(std::move(requested)) {
    capture_ = std::make_shared<CaptureShared>();
    capture_->clock = env_.clock;
  }

  Status run(rt::Channel<AudioThreadCommand>& commands, std::stop_token token);

 private:
  Result<std::unique_ptr<platform::InputStream>> build_input_stream(const ResolvedInputDevice& r);
  Result<std::pair<std::unique_ptr<platform::InputStream>, ResolvedInputDevice>> rebuild_stream(
      const std::optional<std::string>& requested);
  void adopt(std::unique_ptr<platform::InputStream> stream, const ResolvedInputDevice& r);
  void new_chunk_channel();
  void clear_buffer();
  // Plays with up to three attempts; the outcome text on failure.
  Status play_with_retries(bool streaming_log, rt::TimePoint began);

  void on(command::Start& c);
  void on(command::StartStreaming& c);
  void on(command::Stop&);
  void on(command::StopStreaming& c);
  void on(command::SwitchDevice& c);
  void on(command::StartVolumeMonitoring& c);
  void on(command::StopVolumeMonitoring&);
  void on(command::ForceRebindIfIdle& c);
  void shutdown();
  // What the device captured up to the stop and the backend still holds
  // goes into the recording before it ends.
  void take_pending();
  bool start_common(ReplySender& reply, bool streaming);
  void start_timer(std::uint64_t generation);
  void pause_unless_monitoring() {
    if (!capture_->volume_monitoring.load() && stream_) (void)stream_->pause();
  }

  Environment env_;
  std::shared_ptr<SharedFields> fields_;
  std::optional<std::string> requested_;
  std::shared_ptr<CaptureShared> capture_;
  std::unique_ptr<platform::InputStream> stream_;
  std::string device_name_;
  std::optional<rt::TimePoint> last_forced_rebind_;
  // The recording-length timers, each with its "done" flag; one of an earlier
  // recording ends at its next check.
  std::vector<std::pair<rt::Timer, std::shared_ptr<std::atomic<bool>>>> duration_timers_;
};

Result<std::unique_ptr<platform::InputStream>> Loop::build_input_stream(const ResolvedInputDevice& r) {
  using platform::SampleFormat;
  const auto format = r.config.format;
  if (format != SampleFormat::F32 && format != SampleFormat::I16 && format != SampleFormat::U16) {
    return fail(fmt::format("Unsupported sample format: {}. Only F32, I16, U16 are supported.",
                            platform::sample_format_name(format)));
  }
  auto st = std::make_shared<CaptureCallbackState>();
  st->last_level = capture_->clk().now();
  st->shared = capture_;
  st->sample_rate = r.sample_rate;
  st->ratio = static_cast<float>(r.sample_rate) / static_cast<float>(kTargetRate);
  st->channels = std::max<std::uint16_t>(r.channels, 1);
  st->needs_resample = r.needs_resample;
  if (r.sample_rate > kTargetRate) {
    soxr_error_t err = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    soxr_t s = soxr_create(r.sample_rate, kTargetRate, 1, &err, &io, &q, nullptr);
    if (err == nullptr) st->downsampler.reset(s);
  }
  platform::DataCallback on_data = [st](const platform::InputBuffer& buffer) {
    std::visit([&](auto span) { on_input_data(*st, span); }, buffer);
  };
  auto stream = env_.host->build_input_stream(r.device, r.config, std::move(on_data),
                                              make_error_callback(fields_, capture_, env_));
  if (!stream) return fail(stream.error());
  return std::move(*stream);
}

Result<std::pair<std::unique_ptr<platform::InputStream>, ResolvedInputDevice>> Loop::rebuild_stream(
    const std::optional<std::string>& requested) {
  fields_->needs_rebind = true;
  auto resolved = resolve_input_device(env_, requested);
  if (!resolved) return fail(resolved.error());
  auto stream = build_input_stream(*resolved);
  if (!stream) return fail(stream.error());
  return std::pair{std::move(*stream), std::move(*resolved)};
}

void Loop::adopt(std::unique_ptr<platform::InputStream> stream, const ResolvedInputDevice& r) {
  stream_ = std::move(stream);
  device_name_ = r.name;
  if (!r.fell_back) {
    {
      rt::MutexLock lock(fields_->device_mutex);
      fields_->stream_topology_hash = is_automatic(fields_->current_device) ? r.topology_hash : 0;
    }
    fields_->needs_rebind = false;
  }
  capture_->channel_mode_cache = 0;
}

void Loop::new_chunk_channel() {
  auto channel = std::make_shared<ChunkChannel>(kChunkChannelCapacity);
  auto old = capture_->chunk_sender.exchange(channel);
  {
    rt::MutexLock lock(fields_->receiver_mutex);
    fields_->receiver = channel;
  }
  // Holders of the old receiver still get what is queued, then see the end.
  if (old) old->close();
}

void Loop::clear_buffer() {
  rt::MutexLock lock(capture_->buffer_mutex);
  capture_->buffer.clear();
}

Status Loop::run(rt::Channel<AudioThreadCommand>& commands, std::stop_token token) {
  capture_->channel_mode_cache = 0;
  auto resolved = resolve_input_device(env_, requested_);
  if (!resolved) return fail(resolved.error());
  if (resolved->fell_back) {
    fields_->needs_rebind = true;
  } else if (is_automatic(requested_)) {
    fields_->stream_topology_hash = resolved->topology_hash;
  }
  logging::info("[Audio] Recording with: {}, {}Hz, {}", resolved->display_name, resolved->sample_rate,
                resolved->channels == 1 ? std::string("mono") : fmt::format("{} channels", resolved->channels));
  {
    // No stream feeds the buffer yet, but it is only ever touched under its lock.
    rt::MutexLock lock(capture_->buffer_mutex);
    capture_->buffer.reserve(kRecordingLimitSamples);
  }
  capture_->chunk_sender.store(std::make_shared<ChunkChannel>(kChunkChannelCapacity));
  capture_->device_id.store(std::make_shared<const std::string>());
  device_name_ = resolved->name;
  auto stream = build_input_stream(*resolved);
  if (!stream) return fail(stream.error());
  stream_ = std::move(*stream);
  if (auto paused = stream_->pause(); !paused) return fail(paused.error());

  while (true) {
    auto next = commands.recv(token);
    if (!next) break;  // every sender gone, or the runtime is stopping
    bool stop = std::visit(
        [&](auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, command::Shutdown>) {
            return true;
          } else {
            on(c);
            return false;
          }
        },
        *next);
    if (stop) break;
  }
  shutdown();
  return {};
}

void Loop::shutdown() {
  capture_->recording.exchange(false);
  if (stream_) {
    if (auto paused = stream_->pause(); !paused) logging::warn("[Audio] Failed to pause stream: {}", paused.error());
  }
  stream_.reset();
  if (auto sender = capture_->chunk_sender.load()) sender->close();
}

Status Loop::play_with_retries(bool streaming_log, rt::TimePoint began) {
  std::optional<std::string> rebuild_error;
  for (int attempt = 1; attempt <= kPlayAttempts; ++attempt) {
    auto played = stream_->play();
    if (played) {
      auto ms = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - began).count();
      logging::info("[Audio] stream.play() ok: {}ms (attempt {})", ms, attempt);
      return {};
    }
    auto ms = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - began).count();
    if (streaming_log) {
      logging::warn("[Audio] stream.play() failed (attempt {}): {}", attempt, played.error());
    } else {
      logging::warn("[Audio] stream.play() failed (attempt {}): {} ({}ms)", attempt, played.error(), ms);
    }
    auto rebuilt = rebuild_stream(fields_->device());
    if (!rebuilt) {
      if (!rebuild_error) rebuild_error = rebuilt.error();
      continue;
    }
    adopt(std::move(rebuilt->first), rebuilt->second);
    if (attempt < kPlayAttempts) std::this_thread::sleep_for(kPlayRetryPause);
  }
  if (rebuild_error) return fail(fmt::format("Stream rebuild failed: {}", *rebuild_error));
  return fail("Failed to start stream after 3 attempts");
}

void Loop::start_timer(std::uint64_t generation) {
  std::erase_if(duration_timers_, [](const auto& t) { return t.second->load(); });
  Clock& clock = clock_of(env_);
  const auto start = clock.now();
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto timer = clock.set_timer(start + kTimerInterval, DurationCheck{capture_, generation, env_, start, false, done});
  duration_timers_.emplace_back(std::move(timer), std::move(done));
}

// Shared by Start and StartStreaming. True when the recording runs and its
// requester has been told so.
bool Loop::start_common(ReplySender& reply, bool streaming) {
  if (reply.abandoned()) {
    // Its caller has given up: starting now would record for nobody.
    logging::warn("[Audio] Start request abandoned by its caller, not starting");
    return false;
  }
  const auto arrived = std::chrono::steady_clock::now();
  if (!streaming) capture_->streaming = false;
  new_chunk_channel();
  clear_buffer();
  if (fields_->needs_rebind.load()) {
    auto requested = fields_->device();
    if (streaming) {
      logging::info("[Audio] Pre-activation rebuild for streaming (device was invalidated), requested: {}",
                    debug_device(requested));
    } else {
      logging::info("[Audio] Pre-activation rebuild (device was invalidated), requested: {}", debug_device(requested));
    }
    auto rebuilt = rebuild_stream(requested);
    if (!rebuilt) {
      logging::warn("[Audio] Pre-activation rebuild failed: {}, will try play() with existing stream", rebuilt.error());
    } else {
      adopt(std::move(rebuilt->first), rebuilt->second);
      logging::info("[Audio] Pre-activation rebuild successful: {}", device_name_);
    }
  }
  if (!streaming) {
    auto ms = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - arrived).count();
    logging::info("[Audio] Start pre-rebuild check: {}ms, needs_rebind={}", ms, fields_->needs_rebind.load());
  }
  auto played = play_with_retries(streaming, std::chrono::steady_clock::now());
  if (!played) {
    pause_unless_monitoring();
    reply.send(played);
    return false;
  }
  if (streaming) capture_->streaming = true;
  ++capture_->generation;
  capture_->recording = true;
  if (!reply.send({})) {
    // The requester timed out meanwhile: the microphone must not stay on
    // without a recording that someone will stop.
    logging::warn("[Audio] Start reply not delivered (caller gave up), stopping capture again");
    capture_->recording = false;
    capture_->streaming = false;
    pause_unless_monitoring();
    return false;
  }
  return true;
}

void Loop::on(command::Start& c) {
  const auto arrived = std::chrono::steady_clock::now();
  if (!start_common(*c.reply, false)) return;
  auto ms = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - arrived).count();
  logging::info("[Audio] Start command total: {}ms", ms);
  start_timer(capture_->generation.load());
}

void Loop::on(command::StartStreaming& c) {
  if (!start_common(*c.reply, true)) return;
  logging::debug("[Audio] Started streaming mode");
  start_timer(capture_->generation.load());
}

void Loop::take_pending() {
  if (stream_ && capture_->recording.load()) stream_->deliver_pending(kPendingBound);
}

void Loop::on(command::Stop&) {
  take_pending();
  capture_->recording = false;
  capture_->streaming = false;
  Samples recording;
  {
    rt::MutexLock lock(capture_->buffer_mutex);
    recording = capture_->buffer;
  }
  const float duration = static_cast<float>(recording.size()) / static_cast<float>(kTargetRate);
  logging::info("[Audio] Stopped: {} samples ({:.1f}s)", recording.size(), duration);
  if (!recording.empty()) {
    const std::uint32_t peak = recording_peak(recording);
    if (peak < kSilencePeak) {
      logging::warn("⚠️ [Audio] No audio detected - check microphone (peak: {}, duration: {:.1f}s)", peak, duration);
      if (duration >= 1.0f && env_.app) {
        if (auto sent = env_.app->emit(events::kMicrophoneLowVolume, device_name_)) {
          logging::info("[Audio] Sent microphone-low-volume event (duration: {:.1f}s)", duration);
        } else {
          logging::error("[Audio] Failed to send microphone-low-volume: {}", sent.error());
        }
      }
    } else if (peak < kQuietPeak) {
      logging::info("[Audio] Low input volume detected (peak: {}), will apply gain", peak);
    }
    if (peak >= kClippingPeak) logging::warn("⚠️ [Audio] Near-clipping detected - reduce volume");
    if (peak >= 1 && peak < kGainTarget) {
      const float gain = static_cast<float>(kGainTarget) / static_cast<float>(peak);
      const float db = 20.0f * std::log10(gain);
      normalise_gain(recording, peak);
      logging::info("[Audio] Gain applied: {:.2f}x ({:+.1f}dB) | Peak: {} → {} | Duration: {:.1f}s", gain, db, peak,
                    kGainTarget, duration);
    } else if (peak >= kGainTarget) {
      logging::info("[Audio] No gain needed | Peak: {} | Duration: {:.1f}s", peak, duration);
    }
  }
  auto sender = capture_->chunk_sender.load();
  auto sent = sender ? sender->try_send(std::move(recording))
                     : std::expected<void, rt::SendError>(std::unexpected(rt::SendError::Closed));
  if (!sent) logging::error("[Audio] Failed to send audio data: {}", send_error_text(sent.error()));
  pause_unless_monitoring();
}

void Loop::on(command::StopStreaming& c) {
  take_pending();
  capture_->streaming = false;
  capture_->recording = false;
  Samples rest;
  {
    rt::MutexLock lock(capture_->buffer_mutex);
    rest.swap(capture_->buffer);
  }
  Status outcome;
  if (!rest.empty()) {
    logging::debug("[Audio] Sending final streaming chunk: {} samples", rest.size());
    auto sender = capture_->chunk_sender.load();
    std::optional<rt::SendError> failure = rt::SendError::Closed;
    const auto deadline = std::chrono::steady_clock::now() + kFinalChunkWait;
    while (sender) {
      auto sent = sender->try_send(rest);
      failure = sent ? std::nullopt : std::optional(sent.error());
      if (!failure || *failure == rt::SendError::Closed || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(milliseconds(10));
    }
    if (failure) {
      auto message = fmt::format("Failed to queue final streaming chunk: {}", send_error_text(*failure));
      logging::warn("[Audio] {}", message);
      outcome = fail(message);
    }
  }
  logging::debug("[Audio] Stopped streaming mode");
  pause_unless_monitoring();
  c.reply->send(outcome);
}

void Loop::on(command::StartVolumeMonitoring& c) {
  capture_->level_target.store(std::make_shared<const EventSink>(std::move(c.target)));
  capture_->device_id.store(std::make_shared<const std::string>(std::move(c.device_id)));
  capture_->volume_monitoring = true;
  if (!capture_->recording.load()) (void)stream_->play();
  logging::debug("[Audio] Volume monitoring started");
}

void Loop::on(command::StopVolumeMonitoring&) {
  capture_->volume_monitoring = false;
  capture_->level_target.store(nullptr);
  if (!capture_->recording.load()) (void)stream_->pause();
  logging::debug("[Audio] Volume monitoring stopped");
}

void Loop::on(command::SwitchDevice& c) {
  const auto& requested = c.device;
  auto resolved = resolve_input_device(env_, requested);
  if (!resolved) {
    logging::error("[Audio] Failed to resolve device: {}", resolved.error());
    fields_->needs_rebind = true;
    return;
  }
  if (is_automatic(requested) && resolved->name == device_name_ && !fields_->needs_rebind.load()) {
    logging::debug("[Audio] System device unchanged ({}), skipping rebuild", resolved->name);
    fields_->set_device(requested);
    return;
  }
  logging::info("[Audio] Switching device to: {} (resolved: {})", requested.value_or("system"), resolved->name);
  capture_->channel_mode_cache = 0;
  if (capture_->recording.load()) {
    logging::warn("[Audio] Stopping recording due to device switch");
    capture_->recording = false;
    capture_->streaming = false;
    clear_buffer();
    if (env_.app) env_.app->request_stop_recording();
  }
  (void)stream_->pause();
  auto built = build_input_stream(*resolved);
  if (built) {
    auto& fresh = *built;
    if (capture_->recording.load() || capture_->volume_monitoring.load()) {
      if (auto played = fresh->play(); !played) logging::error("[Audio] Failed to start new stream: {}", played.error());
    } else {
      (void)fresh->pause();
    }
    stream_ = std::move(fresh);
    device_name_ = resolved->name;
    fields_->set_device(requested);
    if (resolved->fell_back) {
      fields_->needs_rebind = true;
      logging::warn("[Audio] Device switch fell back to system default");
    } else {
      fields_->stream_topology_hash = is_automatic(requested) ? resolved->topology_hash : 0;
      fields_->needs_rebind = false;
      logging::info("[Audio] Device switch successful");
    }
    emit(env_, events::kDeviceChanged, requested ? nlohmann::ordered_json(*requested) : nlohmann::ordered_json(nullptr));
    return;
  }
  logging::error("[Audio] Failed to rebuild stream: {}", built.error());
  auto fallback = rebuild_stream(std::nullopt);
  if (!fallback) {
    logging::error("[Audio] Fallback to system default also failed: {}", fallback.error());
    return;
  }
  stream_ = std::move(fallback->first);
  if (!capture_->recording.load() && !capture_->volume_monitoring.load()) {
    (void)stream_->pause();
  } else {
    (void)stream_->play();
  }
  device_name_ = fallback->second.name;
  fields_->needs_rebind = true;
  capture_->channel_mode_cache = 0;
  logging::warn("[Audio] Fallback to system default successful");
  emit(env_, events::kDeviceFallback, "system");
}

void Loop::on(command::ForceRebindIfIdle& c) {
  if (capture_->recording.load() || capture_->streaming.load()) {
    fields_->needs_rebind = true;
    logging::info("[Audio] ForceRebindIfIdle({}): recording active, deferred", c.reason);
    return;
  }
  auto now = capture_->clk().now();
  if (last_forced_rebind_ &&
      std::chrono::duration_cast<std::chrono::seconds>(now - *last_forced_rebind_) < kRebindCooldown) {
    logging::debug("[Audio] ForceRebindIfIdle({}): cooldown, skipped", c.reason);
    return;
  }
  logging::info("[Audio] ForceRebindIfIdle({}): rebuilding stream", c.reason);
  (void)stream_->pause();
  auto rebuilt = rebuild_stream(fields_->device());
  if (!rebuilt) {
    fields_->needs_rebind = true;
    logging::warn("[Audio] ForceRebindIfIdle: rebuild failed: {}", rebuilt.error());
    return;
  }
  if (rebuilt->second.fell_back) {
    logging::warn("[Audio] ForceRebindIfIdle: fell back to system default, needs_rebind stays true");
  }
  adopt(std::move(rebuilt->first), rebuilt->second);
  last_forced_rebind_ = capture_->clk().now();
  if (capture_->volume_monitoring.load()) {
    (void)stream_->play();
  } else {
    (void)stream_->pause();
  }
  logging::info("[Audio] ForceRebindIfIdle: rebuild successful ({})", device_name_);
}

void audio_thread_entry(Environment env, std::shared_ptr<SharedFields> fields, std::optional<std::string> requested,
                        std::shared_ptr<rt::Channel<AudioThreadCommand>> commands, std::stop_token token) {
  Loop loop(std::move(env), fields, std::move(requested));
  auto result = loop.run(*commands, token);
  // Senders see the thread is gone instead of queueing for nobody, and a
  // request still queued is dropped: its requester hears "unresponsive" now
  // rather than at the end of its reply wait.
  commands->close();
  while (commands->try_recv()) {
  }
  if (!result) logging::error("[Audio] Thread error: {}", result.error());
}

}  // namespace

// ---- replies ----

bool ReplySlot::deliver(Status value) {
  {
    rt::MutexLock lock(mutex_);
    if (abandoned_ || closed_ || value_) return false;
    value_ = std::move(value);
  }
  cv_.notify_all();
  return true;
}

bool ReplySlot::abandoned() const {
  rt::MutexLock lock(mutex_);
  return abandoned_;
}

std::optional<Status> ReplySlot::wait(std::chrono::milliseconds timeout) {
  rt::UniqueLock lock(mutex_);
  cv_.wait_for(lock, timeout, [&]() REQUIRES(mutex_) { return value_.has_value() || closed_; });
  if (value_) return value_;
  abandoned_ = true;
  return std::nullopt;
}

void ReplySlot::close() {
  {
    rt::MutexLock lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

ReplySender::~ReplySender() {
  if (slot_) slot_->close();
}

bool ReplySender::send(Status value) { return slot_ && slot_->deliver(std::move(value)); }

// ---- the handle ----

struct AudioThread::Impl {
  Environment env;
  std::shared_ptr<rt::Channel<AudioThreadCommand>> commands;
  std::shared_ptr<SharedFields> fields;
  std::optional<rt::TaskHandle> thread;

  RequestResult request(auto make_command, std::string_view timeout_message) {
    using Kind = RequestError::Kind;
    auto slot = std::make_shared<ReplySlot>();
    auto sender = std::make_shared<ReplySender>(slot);
    if (auto sent = commands->send(make_command(std::move(sender))); !sent) {
      return std::unexpected(RequestError{Kind::Unreachable, send_error_text(sent.error())});
    }
    auto reply = slot->wait(env.reply_timeout);
    if (!reply) return std::unexpected(RequestError{Kind::Unresponsive, std::string(timeout_message)});
    if (!*reply) return std::unexpected(RequestError{Kind::Refused, std::move(reply->error())});
    return {};
  }
};

bool is_automatic(const std::optional<std::string>& device) { return !device || *device == kSystemDevice; }

Result<AudioThread> AudioThread::create(std::optional<std::string> device, Environment env) {
  if (!env.host) return fail("No audio host");
  if (is_automatic(device) && !env.host->default_input_device()) return fail(std::string(kNoInputDevice));
  if (!env.auto_select) env.auto_select = std::make_shared<audio_devices::AutoSelect>();
  auto impl = std::make_unique<Impl>();
  impl->env = env;
  impl->commands = std::make_shared<rt::Channel<AudioThreadCommand>>(kCommandChannelCapacity);
  impl->fields = std::make_shared<SharedFields>();
  impl->fields->set_device(device);
  try {
    impl->thread = rt::spawn(std::string(kThreadName),
                             [env = std::move(env), fields = impl->fields, device, commands = impl->commands](
                                 std::stop_token token) { audio_thread_entry(env, fields, device, commands, token); });
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return AudioThread(std::move(impl));
}

AudioThread::AudioThread(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioThread::AudioThread(AudioThread&&) noexcept = default;
AudioThread& AudioThread::operator=(AudioThread&& other) noexcept {
  if (this != &other) {
    AudioThread dying(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

AudioThread::~AudioThread() {
  if (!impl_) return;
  // Never wait here for the thread: the caller may hold the audio slot's lock
  // and the thread may be stuck in the device layer.
  if (auto sent = impl_->commands->try_send(command::Shutdown{}); !sent && sent.error() == rt::SendError::Full) {
    impl_->commands->close();  // the loop serves what is queued, then ends
  }
  if (impl_->thread) {
    (void)rt::spawn_blocking([thread = *impl_->thread] {
      if (!thread.join_for(kShutdownJoinLimit)) {
        logging::warn("[Audio] Audio thread did not end within {}ms after shutdown", kShutdownJoinLimit.count());
        thread.abort();
      }
    });
  }
}

bool AudioThread::join_for(std::chrono::milliseconds limit) const {
  return !impl_ || !impl_->thread || impl_->thread->join_for(limit);
}

RequestResult AudioThread::start_recording() {
  return impl_->request([](auto reply) { return AudioThreadCommand{command::Start{std::move(reply)}}; },
                        "AudioThread unresponsive");
}

RequestResult AudioThread::start_streaming() {
  return impl_->request([](auto reply) { return AudioThreadCommand{command::StartStreaming{std::move(reply)}}; },
                        "AudioThread unresponsive");
}

RequestResult AudioThread::stop_streaming() {
  return impl_->request([](auto reply) { return AudioThreadCommand{command::StopStreaming{std::move(reply)}}; },
                        "AudioThread unresponsive while stopping streaming");
}

Status AudioThread::stop_recording() { return send(command::Stop{}); }

Status AudioThread::send(AudioThreadCommand command) {
  if (auto sent = impl_->commands->send(std::move(command)); !sent) return fail(send_error_text(sent.error()));
  return {};
}

Status AudioThread::try_send(AudioThreadCommand command) {
  if (auto sent = impl_->commands->try_send(std::move(command)); !sent) return fail(send_error_text(sent.error()));
  return {};
}

std::optional<ChunkReceiver> AudioThread::get_receiver() const {
  rt::MutexLock lock(impl_->fields->receiver_mutex);
  if (!impl_->fields->receiver) return std::nullopt;
  return impl_->fields->receiver;
}

const std::shared_ptr<SharedFields>& AudioThread::shared() const { return impl_->fields; }

bool AudioThread::is_alive() const { return impl_ && impl_->thread && !impl_->thread->is_finished(); }

// ---- pure pieces ----

std::string ChannelMode::debug_text() const {
  return kind == ChannelModeKind::Average ? std::string("Average") : fmt::format("SingleChannel({})", channel);
}

ChannelMode detect_channel_mode(std::span<const float> samples, std::uint16_t channels, std::uint32_t rate) {
  if (channels < 2) return ChannelMode{ChannelModeKind::SingleChannel, 0};
  const auto frames = static_cast<std::size_t>(static_cast<float>(rate) * 0.025f);
  const std::size_t window = std::min(samples.size(), static_cast<std::size_t>(channels) * frames);
  if (window < static_cast<std::size_t>(channels) * 10) return ChannelMode{};
  std::vector<float> rms(channels, 0.0f);
  for (std::uint16_t c = 0; c < channels; ++c) {
    float sum = 0.0f;
    std::size_t n = 0;
    for (std::size_t i = c; i < window; i += channels, ++n) sum += samples[i] * samples[i];
    rms[c] = n == 0 ? 0.0f : std::sqrt(sum / static_cast<float>(n));
  }
  std::size_t loudest = 0;
  for (std::size_t c = 1; c < channels; ++c)
    if (rms[c] >= rms[loudest]) loudest = c;
  const float threshold = rms[loudest] * 0.1f;
  auto active = std::count_if(rms.begin(), rms.end(), [&](float r) { return r > threshold; });
  if (active == 1 && loudest <= 253) return ChannelMode{ChannelModeKind::SingleChannel, static_cast<std::uint8_t>(loudest)};
  return ChannelMode{};
}

std::vector<float> fold_with_mode(std::span<const float> samples, std::uint16_t channels, ChannelMode mode) {
  if (channels <= 1) return {samples.begin(), samples.end()};
  std::vector<float> out;
  out.reserve(samples.size() / channels + 1);
  for (std::size_t begin = 0; begin < samples.size(); begin += channels) {
    std::size_t end = std::min(samples.size(), begin + channels);
    if (mode.kind == ChannelModeKind::SingleChannel) {
      if (begin + mode.channel < end) out.push_back(samples[begin + mode.channel]);
    } else {
      float sum = 0.0f;
      for (std::size_t i = begin; i < end; ++i) sum += samples[i];
      out.push_back(sum / static_cast<float>(channels));
    }
  }
  return out;
}

std::vector<float> resample_linear(std::span<const float> samples, float ratio) {
  if (ratio == 1.0f) return {samples.begin(), samples.end()};
  const float nf = static_cast<float>(samples.size()) / ratio;
  const std::size_t n = nf > 0.0f ? static_cast<std::size_t>(nf) : 0;
  std::vector<float> out;
  out.reserve(n);
  for (std::size_t j = 0; j < n; ++j) {
    float p = static_cast<float>(j) * ratio;
    auto i = static_cast<std::size_t>(p);
    float f = p - static_cast<float>(i);
    if (i + 1 < samples.size()) {
      out.push_back(samples[i + 1] * f + samples[i] * (1.0f - f));
    } else if (i < samples.size()) {
      out.push_back(samples[i]);
    }
  }
  return out;
}

std::uint32_t recording_peak(std::span<const std::int16_t> samples) {
  std::uint32_t peak = 0;
  for (std::int16_t s : samples) peak = std::max(peak, static_cast<std::uint32_t>(std::abs(static_cast<std::int32_t>(s))));
  return peak;
}

void normalise_gain(std::vector<std::int16_t>& samples, std::uint32_t peak) {
  if (peak == 0 || peak >= kGainTarget) return;
  const float gain = static_cast<float>(kGainTarget) / static_cast<float>(peak);
  for (auto& s : samples) {
    float v = std::round(static_cast<float>(s) * gain);
    s = static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
  }
}

nlohmann::ordered_json level_payload(const std::string& device_id, float rms_level) {
  nlohmann::ordered_json j;
  j["device_id"] = device_id;
  j["rms_level"] = rms_level;
  j["timestamp"] = unix_millis();
  return j;
}

std::optional<std::size_t> match_device_name(const std::vector<std::string>& names, std::string_view requested) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == requested) return i;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (audio_devices::name_matches(names[i], requested)) return i;
  return std::nullopt;
}

}  // namespace audio_thread
