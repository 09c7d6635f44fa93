#pragma once
// The audio thread: the one owner of the microphone. Every use of an input
// stream goes through the "audio-recorder" thread, reached through an
// AudioThread handle that sends it commands. Recordings come back as mono
// signed 16-bit samples at 48 kHz over the chunk channel: one array after Stop
// (batch), or 4800-sample chunks and a remainder after StopStreaming.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/edition.hpp"
#include "base/result.hpp"
#include "platform/audio.hpp"
#include "rt/channel.hpp"
#include "rt/clock.hpp"
#include "rt/mutex.hpp"

namespace audio_devices {
class AutoSelect;
}

namespace audio_thread {

using Samples = std::vector<std::int16_t>;
using ChunkChannel = rt::Channel<Samples>;
// Several holders may receive from one channel; each item goes to one of them.
using ChunkReceiver = std::shared_ptr<ChunkChannel>;

inline constexpr std::uint32_t kTargetRate = 48000;
inline constexpr std::size_t kStreamingChunk = 4800;
inline constexpr std::size_t kRecordingLimitSamples = 14'400'000;
inline constexpr std::size_t kChunkChannelCapacity = 1000;
inline constexpr std::size_t kCommandChannelCapacity = 10;
inline constexpr std::string_view kThreadName = "audio-recorder";
inline constexpr std::string_view kSystemDevice = "system";

// Front-end events sent from here.
namespace events {
inline constexpr std::string_view kRealTimeVolume = "real-time-volume";
inline constexpr std::string_view kMicrophoneLowVolume = "microphone-low-volume";
inline constexpr std::string_view kDeviceFallback = "audio-device-fallback";
inline constexpr std::string_view kDeviceAutoReverted = "audio-device-auto-reverted";
inline constexpr std::string_view kDeviceDisconnected = "audio-device-disconnected";
inline constexpr std::string_view kStreamError = "audio-stream-error";
inline constexpr std::string_view kDeviceChanged = "audio-device-changed";
inline constexpr std::string_view kRecordingWarning = "recording-warning";
inline constexpr std::string_view kRecordingLimitReached = "recording-limit-reached";
}  // namespace events

// Sends one event to every window of the front end; fails when the front end
// refuses it. Thread-safe.
using EventSink = std::function<Status(std::string_view event, const nlohmann::ordered_json& payload)>;

// What the audio thread tells and asks the application: the recording flow
// implements it (`recording::audio_thread_environment`). Thread-safe.
class Application {
 public:
  virtual ~Application() = default;
  // One event to every window of the front end; fails when the front end
  // refuses it.
  virtual Status emit(std::string_view event, const nlohmann::ordered_json& payload) const = 0;
  // Asks the recording flow to stop the running recording (source System).
  // Must not wait for the audio thread.
  virtual void request_stop_recording() const = 0;
  // The application's is-recording flag.
  virtual bool app_is_recording() const = 0;
  // Stores "system" as the configured input device (audit source
  // "audio.device_auto_revert").
  virtual Status persist_device_revert() const = 0;
};

// What the audio thread needs of the rest of the application, injected by its
// creator.
struct Environment {
  std::shared_ptr<platform::AudioHost> host;
  // Times the recording-length timer, the level interval and the rebind
  // cooldown; the system clock when empty.
  std::shared_ptr<rt::Clock> clock;
  // None: the application is not up yet: no events are sent, no stop is
  // requested, the configuration is not touched.
  std::shared_ptr<const Application> app;
  // The program's automatic choice of the device; none: one of this thread's own.
  std::shared_ptr<audio_devices::AutoSelect> auto_select;
  // How long a request waits for the thread's reply.
  std::chrono::milliseconds reply_timeout{5000};
};

// Why a request that waits for the thread's reply failed.
struct RequestError {
  enum class Kind : std::uint8_t {
    Refused,       // the thread answered with a failure
    Unreachable,   // the thread has ended: the request could not be sent
    Unresponsive,  // no answer within the reply time-out, or the request was dropped
  };
  Kind kind = Kind::Refused;
  std::string message;
};
using RequestResult = std::expected<void, RequestError>;

// The one reply of a request, delivered at the request's final outcome.
class ReplySlot {
 public:
  // False when the requester has given up (its wait ran out); the value is dropped.
  bool deliver(Status value);
  bool abandoned() const;
  // Called by the requester: the value, or nullopt after the time-out or when
  // the thread dropped the request; after that, deliver() fails.
  std::optional<Status> wait(std::chrono::milliseconds timeout);
  void close();

 private:
  mutable rt::Mutex mutex_;
  rt::CondVar cv_;
  std::optional<Status> value_ GUARDED_BY(mutex_);
  bool abandoned_ GUARDED_BY(mutex_) = false;
  bool closed_ GUARDED_BY(mutex_) = false;
};

// Held by the thread; closes the slot when dropped unanswered.
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) = default;
  ReplySender& operator=(ReplySender&&) = default;
  ~ReplySender();
  bool send(Status value);
  bool abandoned() const { return slot_ && slot_->abandoned(); }

 private:
  std::shared_ptr<ReplySlot> slot_;
};

namespace command {
struct Start { std::shared_ptr<ReplySender> reply; };
struct StartStreaming { std::shared_ptr<ReplySender> reply; };
struct Stop {};
struct StopStreaming { std::shared_ptr<ReplySender> reply; };
struct SwitchDevice { std::optional<std::string> device; };
struct Shutdown {};
struct StartVolumeMonitoring { EventSink target; std::string device_id; };
struct StopVolumeMonitoring {};
struct ForceRebindIfIdle { std::string reason; };
}  // namespace command

using AudioThreadCommand =
    std::variant<command::Start, command::StartStreaming, command::Stop, command::StopStreaming,
                 command::SwitchDevice, command::Shutdown, command::StartVolumeMonitoring,
                 command::StopVolumeMonitoring, command::ForceRebindIfIdle>;

// Fields shared between the handle, the thread and the topology watcher.
// Thread-safe.
struct SharedFields {
  rt::Mutex receiver_mutex;
  ChunkReceiver receiver GUARDED_BY(receiver_mutex);  // empty until the first start
  rt::Mutex device_mutex;
  std::optional<std::string> current_device GUARDED_BY(device_mutex);  // absent or "system": automatic
  std::atomic<bool> needs_rebind{false};
  std::atomic<std::uint64_t> stream_topology_hash{0};

  std::optional<std::string> device() {
    rt::MutexLock lock(device_mutex);
    return current_device;
  }
  void set_device(std::optional<std::string> device) {
    rt::MutexLock lock(device_mutex);
    current_device = std::move(device);
  }
};

bool is_automatic(const std::optional<std::string>& device);

// The failure of an automatic choice with no microphone at all.
inline constexpr std::string_view kNoInputDevice = edition::text("没有可用的输入设备", "No input device available");

// The handle. Thread-safe; move-only. Dropping it asks the thread to end after
// the commands already queued, without waiting for it.
class AudioThread {
 public:
  // Fails with "No input device available" when automatic choice is asked for
  // and the machine has no input device. A named device is looked up by the thread.
  static Result<AudioThread> create(std::optional<std::string> device, Environment env);

  AudioThread(AudioThread&&) noexcept;
  AudioThread& operator=(AudioThread&&) noexcept;
  ~AudioThread();

  // Requests that wait for the thread's reply (at most the reply time-out).
  RequestResult start_recording();
  RequestResult start_streaming();
  RequestResult stop_streaming();
  // Sends Stop and returns; the recording arrives on the receiver.
  Status stop_recording();
  // Sends any command; waits only while the command queue is full.
  Status send(AudioThreadCommand command);
  // Never waits: fails when the queue is full. For callers that hold a lock.
  Status try_send(AudioThreadCommand command);
  std::optional<ChunkReceiver> get_receiver() const;

  const std::shared_ptr<SharedFields>& shared() const;
  // The thread is running (it has not ended).
  bool is_alive() const;
  // Waits at most `limit` for the thread to end; true when it has.
  bool join_for(std::chrono::milliseconds limit) const;

  struct Impl;

 private:
  explicit AudioThread(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The application's one audio thread: made by whichever use comes first (a
// recording, the level meter), kept across uses, replaced once it has ended.
// Recording, the level meter, the device commands and the topology watcher
// all reach it here. Lock it (`with`) for as long as a thread in it is used,
// so that nobody replaces the thread in between. Thread-safe.
class AudioThreadSlot {
 public:
  std::shared_ptr<AudioThread> get() const {
    rt::MutexLock lock(mutex_);
    return thread_;
  }
  void set(std::shared_ptr<AudioThread> thread) {
    rt::MutexLock lock(mutex_);
    thread_ = std::move(thread);
  }
  // Runs `fn` on the slot's thread pointer under the lock.
  template <class F>
  auto with(F&& fn) {
    rt::MutexLock lock(mutex_);
    return fn(thread_);
  }

 private:
  mutable rt::Mutex mutex_;
  std::shared_ptr<AudioThread> thread_ GUARDED_BY(mutex_);
};

// --- pieces of the capture path, exposed for tests ---

enum class ChannelModeKind : std::uint8_t { Average, SingleChannel };
struct ChannelMode {
  ChannelModeKind kind = ChannelModeKind::Average;
  std::uint8_t channel = 0;
  bool operator==(const ChannelMode&) const = default;
  std::string debug_text() const;
};

ChannelMode detect_channel_mode(std::span<const float> samples, std::uint16_t channels, std::uint32_t rate);
std::vector<float> fold_with_mode(std::span<const float> samples, std::uint16_t channels, ChannelMode mode);
std::vector<float> resample_linear(std::span<const float> samples, float ratio);

// Peak of a recording (|-32768| counts as 32768) and the gain that brings peaks
// of 1 to 26212 up to 26213.
std::uint32_t recording_peak(std::span<const std::int16_t> samples);
void normalise_gain(std::vector<std::int16_t>& samples, std::uint32_t peak);

nlohmann::ordered_json level_payload(const std::string& device_id, float rms_level);

// Which named device a request picks: an exact name first, else the first
// device whose name the request starts with.
std::optional<std::size_t> match_device_name(const std::vector<std::string>& names, std::string_view requested);

}  // namespace audio_thread
