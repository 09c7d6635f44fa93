#pragma once
// Keeps the front end and the audio thread in step with devices that come and
// go: the device monitor (lists devices every 2 s while the device selector is
// open), the topology watcher (for the life of the process, looking again at
// each device change the backend tells), both as jobs of the runtime, and the
// "set_audio_device" and volume-monitoring command bodies.
#include <functional>
#include <memory>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>

#include "audio/audio_devices.hpp"
#include "audio/audio_thread.hpp"
#include "base/result.hpp"
#include "platform/audio.hpp"
#include "rt/clock.hpp"
#include "rt/mutex.hpp"
#include "rt/runtime.hpp"

namespace audio_device_monitor {

inline constexpr std::string_view kDevicesChangedEvent = "audio-devices-changed";
inline constexpr std::string_view kDeviceAutoRevertedEvent = "audio-device-auto-reverted";
inline constexpr std::string_view kAutoTopologyChanged = "auto_topology_changed";
inline constexpr std::string_view kFixedDeviceDisconnected = "fixed_device_disconnected";
inline constexpr std::string_view kWatcherName = "auto-topology-watcher";
inline constexpr std::string_view kDeviceMonitorName = "device-monitor";

// The application's audio thread slot, the one recordings use.
using AudioThreadSlot = audio_thread::AudioThreadSlot;

struct Context;

// What the device code reads and writes of the application: its configured
// device, the recording flag, events to the windows, the environment of an
// audio thread made here (the level meter). The program implements it over
// its configuration store and recording application. Thread-safe.
class Application {
 public:
  virtual ~Application() = default;
  // `audio_device`, read under the configuration mutex; absent when unset.
  virtual std::optional<std::string> configured_device() const = 0;
  // Stores `audio_device` (audit source "audio.device_select"); the writer's
  // error text on failure, the in-memory configuration unchanged then.
  virtual Status store_device(const std::string& device) const = 0;
  // Under the configuration transaction lock: when `audio_device` is still
  // exactly `vanished`, sets it to "system" and writes it (audit source
  // "audio.topology_auto_revert"): true. False, with nothing written, when it
  // is not (the user chose another device meanwhile); the writer's error text.
  virtual Result<bool> revert_fixed_device(const std::string& vanished) const = 0;
  virtual bool is_recording() const = 0;
  virtual Status emit(std::string_view event, const nlohmann::ordered_json& payload) const = 0;
  // The environment for an audio thread made here (volume monitoring).
  virtual audio_thread::Environment thread_environment() const = 0;
};

// The device list's monitor: lists the devices every 2 s, as jobs of the
// context's runtime, while the device selector is open. The program has one.
// Thread-safe.
class DeviceListMonitor {
 public:
  // Starts the monitor unless it runs; not without a runtime.
  void start(const Context& ctx);
  // The monitor ends at its next tick.
  void stop();
  bool running() const { return running_.load(); }
  // The look of start number `generation` goes on: a stop, or a later
  // start, ends it.
  bool current(std::uint64_t generation) const;

 private:
  // Starts and stops come one at a time.
  rt::Mutex lifecycle_;
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> generation_{0};
};

// Everything the monitor, the watcher and the commands use. Parts may be
// empty before the application is up; work that needs them is then skipped.
struct Context {
  std::shared_ptr<platform::AudioHost> host;
  std::shared_ptr<AudioThreadSlot> slot;
  std::shared_ptr<const Application> app;
  // The program's automatic choice of the device and device list monitor.
  std::shared_ptr<audio_devices::AutoSelect> auto_select;
  std::shared_ptr<DeviceListMonitor> monitor;
  // Where the monitor's and the watcher's looks run; its clock times their
  // ticks. Neither starts without one.
  rt::Runtime* runtime = nullptr;
};

// Starts the context's device list monitor unless it runs; does nothing
// without one.
void start_device_monitoring(const Context& ctx);
// The monitor task ends at its next tick.
void stop_device_monitoring(const Context& ctx);

// Starts the watcher on the context's runtime. A failure is logged and
// returned; start-up goes on without the watcher.
Status spawn_auto_topology_watcher(const Context& ctx);

// One pass of the watcher (after each wake: a device change told by the host,
// or its 2 s tick while the host cannot tell); `last_fixed_hash` is the
// watcher's memory of the topology in fixed-device mode.
void topology_watcher_pass(const Context& ctx, std::uint64_t& last_fixed_hash);

// Command bodies.
Status set_audio_device(const Context& ctx, const std::string& device_id);
Status start_volume_monitoring(const Context& ctx, const std::string& device_id);
Status stop_volume_monitoring(const Context& ctx);

}  // namespace audio_device_monitor
