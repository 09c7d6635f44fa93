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
#include "rt/runtime.hpp"

using localized::format_localized;

namespace audio_device_monitor {

namespace {

constexpr auto kTick = std::chrono::seconds(2);
// While the host tells every change the watcher only looks this often, as a
// guard against a change it was never told of.
constexpr auto kToldGuard = std::chrono::minutes(5);
namespace cmd = audio_thread::command;
using ThreadPtr = std::shared_ptr<audio_thread::AudioThread>;

bool recording(const Context& ctx) { return ctx.app && ctx.app->is_recording(); }

// The device list's watch while the selector is open: a look at the list as a
// job of the runtime, and the next one kTick later, until the monitor stops
// or a later start takes over.
struct ListWatch {
  Context ctx;
  std::uint64_t generation = 0;
  std::optional<std::vector<audio_devices::AudioDevice>> previous;
};

void device_list_pass(const std::shared_ptr<ListWatch>& watch) {
  const Context& ctx = watch->ctx;
  if (!ctx.monitor->current(watch->generation)) {
    logging::debug("[Device Monitor] Stopping device monitoring");
    logging::debug("[Device Monitor] Audio device monitoring stopped");
    return;
  }
  auto listed = ctx.auto_select->list_input_devices(*ctx.host);
  if (!listed) {
    logging::error("[Device Monitor] Failed to enumerate devices: {}", listed.error());
  } else if (!watch->previous || !audio_devices::devices_equivalent(*watch->previous, *listed)) {
    logging::debug("[Device Monitor] Device list changed, emitting event");
    if (ctx.app) {
      if (auto sent = ctx.app->emit(kDevicesChangedEvent, audio_devices::serialize_list(*listed)); !sent) {
        logging::error("[Device Monitor] Failed to emit device change event: {}", sent.error());
      }
    }
    watch->previous = std::move(*listed);
  }
  ctx.runtime->post_after(std::string(kDeviceMonitorName), kTick, [watch] { device_list_pass(watch); });
}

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

// The topology watcher: a pass on its sequence whenever the backend tells of
// a device change, else at its next look (kTick while the host cannot tell,
// kToldGuard as a guard while it can). A change told during a pass queues
// the next pass, so none is lost. Thread-safe.
class Watcher : public std::enable_shared_from_this<Watcher> {
 public:
  Watcher(Context ctx, rt::Sequence passes) : ctx_(std::move(ctx)), passes_(std::move(passes)) {}

  void start() {
    passes_.post(std::string(kWatcherName), [self = shared_from_this()] {
      open_capture_ahead(self->ctx_);
      self->arm();
    });
  }

  void wake() {
    rt::MutexLock lock(mutex_);
    next_.cancel();
    if (std::exchange(queued_, true)) return;
    passes_.post(std::string(kWatcherName), [self = shared_from_this()] { self->pass(); });
  }

 private:
  void pass() {
    {
      rt::MutexLock lock(mutex_);
      queued_ = false;
    }
    // A host that cannot tell (now) is asked on every look: for a sound
    // server that went away, the ask is what connects again.
    if (!ctx_.host->notifies_changes()) (void)ctx_.host->server_reachable();
    topology_watcher_pass(ctx_, last_fixed_hash_);
    arm();
  }

  void arm() {
    const bool told = ctx_.host->notifies_changes() || ctx_.host->tells_server_return();
    rt::MutexLock lock(mutex_);
    if (queued_) return;  // a change told meanwhile: that pass arms the next look
    next_ = passes_.post_after(std::string(kWatcherName), told ? kToldGuard : kTick,
                               [self = shared_from_this()] { self->pass(); });
  }

  const Context ctx_;
  rt::Sequence passes_;
  rt::Mutex mutex_;
  rt::JobHandle next_ GUARDED_BY(mutex_);
  bool queued_ GUARDED_BY(mutex_) = false;
  std::uint64_t last_fixed_hash_ = 0;  // used only in passes, one at a time
};

}  // namespace

void DeviceListMonitor::start(const Context& ctx) {
  rt::MutexLock lock(lifecycle_);
  if (running_.exchange(true)) {
    logging::debug("[Device Monitor] Already running, skipping");
    return;
  }
  if (ctx.runtime == nullptr) {
    running_ = false;
    logging::error("[Device Monitor] Not started: no runtime");
    return;
  }
  auto watch = std::make_shared<ListWatch>();
  watch->ctx = ctx;
  if (!watch->ctx.auto_select) watch->ctx.auto_select = std::make_shared<audio_devices::AutoSelect>();
  watch->generation = ++generation_;
  ctx.runtime->post(std::string(kDeviceMonitorName), [watch] { device_list_pass(watch); });
}

void DeviceListMonitor::stop() {
  rt::MutexLock lock(lifecycle_);
  running_ = false;
}

bool DeviceListMonitor::current(std::uint64_t generation) const {
  return running_.load() && generation_.load() == generation;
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
  auto started = [&]() -> Status {
    if (!ctx.host) return fail("Failed to spawn auto-topology-watcher: no audio host");
    if (!ctx.runtime) return fail("Failed to spawn auto-topology-watcher: no runtime");
    auto watcher = std::make_shared<Watcher>(ctx, ctx.runtime->sequence(std::string(kWatcherName)));
    // The watcher lives by its looks on the runtime; the host, which it holds
    // itself, only reaches it while it does (a strong hold here would keep
    // both, and all the watcher holds, past the program's end).
    ctx.host->set_device_change_listener([weak = std::weak_ptr<Watcher>(watcher)] {
      if (auto alive = weak.lock()) alive->wake();
    });
    watcher->start();
    return {};
  }();
  // Start-up goes on without the watcher: devices are then checked at each start.
  if (!started) logging::error("[TopologyWatcher] {}", started.error());
  return started;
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
    logging::warn("[TopologyWatcher] Failed to persist auto-revert: {}", reverted.error());
    return;
  }
  if (!*reverted) return;  // the user chose another device meanwhile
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
