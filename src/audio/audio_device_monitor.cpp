#include "audio/audio_device_monitor.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <stop_token>
#include <utility>

#include "audio/audio_devices.hpp"
#include "base/localized.hpp"
#include "base/logging.hpp"
#include "rt/task.hpp"

using localized::format_localized;

namespace audio_device_monitor {

namespace {

constexpr auto kTick = std::chrono::seconds(2);
// While the host tells every change the watcher only looks this often, as a
// guard against a change it was never told of.
constexpr auto kToldGuard = std::chrono::minutes(5);
namespace cmd = audio_thread::command;
using ThreadPtr = std::shared_ptr<audio_thread::AudioThread>;

rt::Clock& clock_of(const Context& ctx) { return ctx.clock ? *ctx.clock : rt::default_clock(); }

bool recording(const Context& ctx) { return ctx.app && ctx.app->is_recording(); }

void device_monitor_task(Context ctx, std::stop_token token) {
  logging::debug("[Device Monitor] Audio device monitoring started");
  std::optional<std::vector<audio_devices::AudioDevice>> previous;
  while (true) {
    if (!ctx.monitor->running()) {
      logging::debug("[Device Monitor] Stopping device monitoring");
      logging::debug("[Device Monitor] Audio device monitoring stopped");
      return;
    }
    auto listed = ctx.auto_select->list_input_devices(*ctx.host);
    if (!listed) {
      logging::error("[Device Monitor] Failed to enumerate devices: {}", listed.error());
    } else if (!previous || !audio_devices::devices_equivalent(*previous, *listed)) {
      logging::debug("[Device Monitor] Device list changed, emitting event");
      if (ctx.app) {
        if (auto sent = ctx.app->emit(kDevicesChangedEvent, audio_devices::serialize_list(*listed)); !sent) {
          logging::error("[Device Monitor] Failed to emit device change event: {}", sent.error());
        }
      }
      previous = std::move(*listed);
    }
    if (!rt::sleep_for(kTick, token, clock_of(ctx))) return;
  }
}

// Wakes the watcher early when the backend reports a device change. A change
// told while the watcher is not asleep (during a pass) is kept for its next
// sleep, which then ends at once: with no timer to fall back on it must not
// be lost.
struct WatcherWake {
  std::mutex mutex;
  std::stop_source* current = nullptr;
  bool pending = false;
  void wake() {
    std::lock_guard lock(mutex);
    if (current) {
      current->request_stop();
    } else {
      pending = true;
    }
  }
  void arm(std::stop_source& early) {
    std::lock_guard lock(mutex);
    current = &early;
    if (std::exchange(pending, false)) early.request_stop();
  }
  void disarm() {
    std::lock_guard lock(mutex);
    current = nullptr;
  }
};

// Opens the microphone's stream, paused, before the first recording needs it:
// a sound server takes up to seconds to deliver to a stream it has just been
// given, and the first dictation after the start lost that much of its speech
// when it opened the stream itself.
void open_capture_ahead(const Context& ctx) {
  if (!ctx.slot || !ctx.host || !ctx.app) return;
  ctx.slot->with([&](ThreadPtr& slot) {
    if (slot || recording(ctx) || !ctx.host->default_input_device()) return;
    auto env = ctx.app->thread_environment();
    if (!env.host) env.host = ctx.host;
    if (!env.auto_select) env.auto_select = ctx.auto_select;
    auto device = ctx.app->configured_device();
    auto made = audio_thread::AudioThread::create(device, std::move(env));
    if (!made) {
      logging::debug("[Audio] The microphone is opened at the first recording: {}", made.error());
      return;
    }
    slot = std::make_shared<audio_thread::AudioThread>(std::move(*made));
  });
}

void auto_topology_watcher_loop(Context ctx, std::shared_ptr<WatcherWake> wake, std::stop_token token) {
  open_capture_ahead(ctx);
  std::uint64_t last_fixed_hash = 0;
  while (!token.stop_requested()) {
    std::stop_source early;
    wake->arm(early);
    // Asked after the wake is in place, so that a server lost in between
    // still ends the sleep at once.
    const bool told = ctx.host->notifies_changes() || ctx.host->tells_server_return();
    {
      std::stop_callback forward(token, [&] { early.request_stop(); });
      rt::sleep_for(told ? kToldGuard : kTick, early.get_token(), clock_of(ctx));
    }
    wake->disarm();
    if (token.stop_requested()) return;
    // A host that cannot tell (now) is asked on every wake: for a sound
    // server that went away, the ask is what connects again.
    if (!ctx.host->notifies_changes()) (void)ctx.host->server_reachable();
    topology_watcher_pass(ctx, last_fixed_hash);
  }
}

}  // namespace

Status start_watcher_thread(const Context& ctx);

void DeviceListMonitor::start(const Context& ctx) {
  std::lock_guard lock(lifecycle_);
  if (running_.exchange(true)) {
    logging::debug("[Device Monitor] Already running, skipping");
    return;
  }
  Context own = ctx;
  if (!own.auto_select) own.auto_select = std::make_shared<audio_devices::AutoSelect>();
  rt::spawn("device-monitor", [own](std::stop_token token) { device_monitor_task(own, token); });
}

void DeviceListMonitor::stop() {
  std::lock_guard lock(lifecycle_);
  running_ = false;
}

void start_device_monitoring(const Context& ctx) {
  logging::debug("[Device Monitor] Starting device monitoring from frontend request");
  if (ctx.monitor && ctx.host) ctx.monitor->start(ctx);
}

void stop_device_monitoring(const Context& ctx) {
  logging::debug("[Device Monitor] Stopping device monitoring from frontend request");
  if (ctx.monitor) ctx.monitor->stop();
}

Status spawn_auto_topology_watcher(const Context& ctx) {
  auto spawned = start_watcher_thread(ctx);
  // Start-up goes on without the watcher: devices are then checked at each start.
  if (!spawned) logging::error("[TopologyWatcher] {}", spawned.error());
  return spawned;
}

Status start_watcher_thread(const Context& ctx) {
  if (!ctx.host) return fail("Failed to spawn auto-topology-watcher: no audio host");
  auto wake = std::make_shared<WatcherWake>();
  ctx.host->set_device_change_listener([wake] { wake->wake(); });
  try {
    rt::spawn(std::string(kWatcherThreadName),
              [ctx, wake](std::stop_token token) { auto_topology_watcher_loop(ctx, wake, token); });
  } catch (const std::exception& e) {
    ctx.host->set_device_change_listener({});
    return fail(fmt::format("Failed to spawn auto-topology-watcher: {}", e.what()));
  }
  return {};
}

void topology_watcher_pass(const Context& ctx, std::uint64_t& last_fixed_hash) {
  if (!ctx.slot || !ctx.host) return;  // the application is not up yet
  auto fields = ctx.slot->with([](ThreadPtr& thread) -> std::shared_ptr<audio_thread::SharedFields> {
    return thread ? thread->shared() : nullptr;
  });
  if (!fields) return;

  if (audio_thread::is_automatic(fields->device())) {
    if (fields->needs_rebind.load()) return;  // a rebind is already pending
    const std::uint64_t stream_hash = fields->stream_topology_hash.load();
    if (stream_hash == 0) return;
    const std::uint64_t now = audio_devices::compute_topology_hash(*ctx.host);
    if (now == stream_hash) return;
    logging::info("[TopologyWatcher] Device topology changed (hash {:016x} → {:016x})", stream_hash, now);
    fields->needs_rebind = true;
    ctx.slot->with([](ThreadPtr& thread) {
      if (thread) (void)thread->try_send(cmd::ForceRebindIfIdle{std::string(kAutoTopologyChanged)});
    });
    return;
  }

  // A fixed device is looked for even while a rebind is pending: the thread
  // marks its stream for a rebind when the device goes, and the choice must
  // still go back to automatic.
  const std::uint64_t now = audio_devices::compute_topology_hash(*ctx.host);
  if (now == last_fixed_hash) return;
  last_fixed_hash = now;
  auto configured = ctx.app ? ctx.app->configured_device() : std::nullopt;
  if (audio_thread::is_automatic(configured)) return;
  auto names = audio_devices::collect_input_device_names(*ctx.host);
  if (recording(ctx)) return;
  bool present = std::any_of(names.begin(), names.end(),
                             [&](const std::string& n) { return audio_devices::name_matches(n, *configured); });
  if (present || !ctx.app) return;
  auto reverted = ctx.app->revert_fixed_device(*configured);
  if (!reverted) {
    if (reverted.error() != kAudioDeviceChanged) {
      logging::warn("[TopologyWatcher] Failed to persist auto-revert: {}", reverted.error());
    }
    return;
  }
  ctx.slot->with([](ThreadPtr& thread) {
    if (!thread) return;
    (void)thread->try_send(cmd::SwitchDevice{std::nullopt});
    thread->shared()->needs_rebind = true;
    (void)thread->try_send(cmd::ForceRebindIfIdle{std::string(kFixedDeviceDisconnected)});
  });
  if (ctx.app) (void)ctx.app->emit(kDeviceAutoRevertedEvent, *configured);
}

Status set_audio_device(const Context& ctx, const std::string& device_id) {
  logging::info("[SetDevice] Setting device: {}", device_id);
  std::optional<std::string> device;
  if (device_id != audio_thread::kSystemDevice) device = device_id;
  if (ctx.slot) {
    auto switched = ctx.slot->with([&](ThreadPtr& thread) -> Status {
      if (thread && thread->is_alive()) return thread->try_send(cmd::SwitchDevice{device});
      if (thread) {
        logging::warn("[SetDevice] AudioThread dead, clearing");
        thread.reset();
      }
      return {};
    });
    if (!switched) return switched;
  }
  if (!ctx.app) return fail(std::string(edition::text("配置不可用", "Configuration is not available")));
  return ctx.app->store_device(device_id);
}

Status start_volume_monitoring(const Context& ctx, const std::string& device_id) {
  logging::debug("[VolumeMonitoring] Starting for device: {}", device_id);
  std::optional<std::string> device;
  if (device_id == "default") {
    if (ctx.app) device = ctx.app->configured_device();
    if (audio_thread::is_automatic(device)) device.reset();
  } else if (device_id != audio_thread::kSystemDevice) {
    device = device_id;
  }
  const std::string resolved_name = device.value_or(std::string(audio_thread::kSystemDevice));
  logging::debug("[VolumeMonitoring] Resolved device: {}", resolved_name);
  if (!ctx.slot) {
    return fail(std::string(
        edition::text("无法打开麦克风：程序尚未就绪", "Failed to create AudioThread: application state not ready")));
  }

  auto started = ctx.slot->with([&](ThreadPtr& slot) -> Status {
    if (slot && !slot->is_alive()) {
      logging::warn("[VolumeMonitoring] AudioThread dead, will recreate");
      slot.reset();
    }
    if (!slot) {
      auto env = ctx.app ? ctx.app->thread_environment() : audio_thread::Environment{};
      if (!env.host) env.host = ctx.host;
      if (!env.auto_select) env.auto_select = ctx.auto_select;
      auto made = audio_thread::AudioThread::create(device, std::move(env));
      if (!made) return fail(format_localized("无法打开麦克风：{}", "Failed to create AudioThread: {}", made.error()));
      slot = std::make_shared<audio_thread::AudioThread>(std::move(*made));
    }
    auto& thread = *slot;
    if (!recording(ctx)) {
      auto fields = thread.shared();
      bool unchanged = audio_thread::is_automatic(device) && audio_thread::is_automatic(fields->device()) &&
                       !fields->needs_rebind.load();
      if (!unchanged) {
        if (auto sent = thread.try_send(cmd::SwitchDevice{device}); !sent) {
          return fail(format_localized("无法切换麦克风：{}", "Failed to set device: {}", sent.error()));
        }
      }
    }
    audio_thread::EventSink levels;
    if (ctx.app) {
      levels = [app = ctx.app](std::string_view event, const nlohmann::ordered_json& payload) {
        return app->emit(event, payload);
      };
    }
    if (auto sent = thread.try_send(cmd::StartVolumeMonitoring{std::move(levels), resolved_name}); !sent) {
      return fail(format_localized("无法启动音量监测：{}", "Failed to start monitoring: {}", sent.error()));
    }
    return {};
  });
  if (!started) return started;
  logging::debug("[VolumeMonitoring] Started successfully");
  return {};
}

Status stop_volume_monitoring(const Context& ctx) {
  logging::debug("[VolumeMonitoring] Stopping");
  if (ctx.slot) {
    auto stopped = ctx.slot->with([](ThreadPtr& thread) -> Status {
      if (!thread) return {};
      if (auto sent = thread->try_send(cmd::StopVolumeMonitoring{}); !sent) {
        return fail(format_localized("无法停止音量监测：{}", "Failed to stop monitoring: {}", sent.error()));
      }
      return {};
    });
    if (!stopped) return stopped;
  }
  logging::debug("[VolumeMonitoring] Stopped successfully");
  return {};
}

}  // namespace audio_device_monitor
