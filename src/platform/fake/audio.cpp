#include "platform/fake/audio.hpp"

#include <algorithm>

namespace platform::fake {

struct FakeAudioHost::StreamCore {
  // Held while a callback runs and while the stream is destroyed, so that no
  // callback outlives its stream.
  std::mutex mutex;
  std::string backend_id;
  InputConfig config;
  DataCallback on_data;
  ErrorCallback on_error;
  bool alive = true;
  bool playing = true;  // like many backends, a new stream runs at once
};

namespace {

class FakeStream final : public InputStream {
 public:
  FakeStream(FakeAudioHost* host, std::shared_ptr<FakeAudioHost::StreamCore> core)
      : host_(host), core_(std::move(core)) {}
  ~FakeStream() override {
    std::lock_guard lock(core_->mutex);
    core_->alive = false;
    core_->playing = false;
  }
  Status play() override {
    if (auto failure = host_->take_play_failure()) return fail(*failure);
    std::lock_guard lock(core_->mutex);
    core_->playing = true;
    return {};
  }
  Status pause() override {
    std::lock_guard lock(core_->mutex);
    core_->playing = false;
    return {};
  }

 private:
  FakeAudioHost* host_;
  std::shared_ptr<FakeAudioHost::StreamCore> core_;
};

}  // namespace

FakeDevice make_device(std::string name, std::optional<InterfaceKind> kind, InputConfig config) {
  FakeDevice d;
  d.backend_id = name;
  d.name = name;
  d.unique_id = "uid:" + name;
  d.description = DeviceDescription{name, std::nullopt, kind, false};
  d.config = config;
  return d;
}

FakeAudioHost::~FakeAudioHost() = default;

void FakeAudioHost::add_device(FakeDevice device) {
  {
    std::lock_guard lock(mutex_);
    devices_.push_back(std::move(device));
  }
  fire_change();
}

void FakeAudioHost::remove_device(const std::string& backend_id, bool notify_streams) {
  {
    std::lock_guard lock(mutex_);
    std::erase_if(devices_, [&](const FakeDevice& d) { return d.backend_id == backend_id; });
    if (default_input_ == backend_id) default_input_.reset();
  }
  if (notify_streams) inject_error(backend_id, StreamError{StreamError::Kind::DeviceNotAvailable, {}});
  fire_change();
}

void FakeAudioHost::set_default_input(std::optional<std::string> backend_id) {
  std::lock_guard lock(mutex_);
  default_input_ = std::move(backend_id);
}

void FakeAudioHost::set_enumeration_error(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  enumeration_error_ = std::move(error);
}

void FakeAudioHost::set_server_reachable(bool reachable) {
  bool lost = false;
  {
    std::lock_guard lock(mutex_);
    lost = server_reachable_ && !reachable;
    server_reachable_ = reachable;
  }
  if (lost) fire_change();
}

bool FakeAudioHost::server_reachable() {
  std::lock_guard lock(mutex_);
  ++reachability_checks_;
  return server_reachable_;
}

bool FakeAudioHost::notifies_changes() {
  std::lock_guard lock(mutex_);
  return server_reachable_;
}

int FakeAudioHost::reachability_checks() const {
  std::lock_guard lock(mutex_);
  return reachability_checks_;
}

int FakeAudioHost::enumerations() const {
  std::lock_guard lock(mutex_);
  return enumerations_;
}

void FakeAudioHost::fail_builds(const std::string& backend_id, int count, std::string message) {
  std::lock_guard lock(mutex_);
  build_failures_[backend_id] = {count, std::move(message)};
}

void FakeAudioHost::fail_plays(int count, std::string message) {
  std::lock_guard lock(mutex_);
  play_failures_ = count;
  play_failure_message_ = std::move(message);
}

void FakeAudioHost::block_builds(bool block) {
  {
    std::lock_guard lock(mutex_);
    block_builds_ = block;
  }
  build_gate_.notify_all();
}

std::optional<std::string> FakeAudioHost::take_play_failure() {
  std::lock_guard lock(mutex_);
  if (play_failures_ <= 0) return std::nullopt;
  --play_failures_;
  return play_failure_message_;
}

std::vector<std::shared_ptr<FakeAudioHost::StreamCore>> FakeAudioHost::streams_of(
    const std::string& backend_id) const {
  std::vector<std::shared_ptr<StreamCore>> out;
  std::lock_guard lock(mutex_);
  for (const auto& weak : streams_) {
    if (auto core = weak.lock(); core && core->backend_id == backend_id) out.push_back(core);
  }
  return out;
}

int FakeAudioHost::deliver(const std::string& backend_id, const InputBuffer& buffer) {
  int delivered = 0;
  for (auto& core : streams_of(backend_id)) {
    std::lock_guard lock(core->mutex);
    if (!core->alive || !core->playing) continue;
    core->on_data(buffer);
    ++delivered;
  }
  return delivered;
}

int FakeAudioHost::deliver_f32(const std::string& backend_id, const std::vector<float>& samples) {
  return deliver(backend_id, std::span<const float>(samples));
}
int FakeAudioHost::deliver_i16(const std::string& backend_id, const std::vector<std::int16_t>& samples) {
  return deliver(backend_id, std::span<const std::int16_t>(samples));
}
int FakeAudioHost::deliver_u16(const std::string& backend_id, const std::vector<std::uint16_t>& samples) {
  return deliver(backend_id, std::span<const std::uint16_t>(samples));
}

int FakeAudioHost::inject_error(const std::string& backend_id, const StreamError& error) {
  int delivered = 0;
  for (auto& core : streams_of(backend_id)) {
    std::lock_guard lock(core->mutex);
    if (!core->alive) continue;
    core->on_error(error);
    ++delivered;
  }
  return delivered;
}

int FakeAudioHost::builds() const {
  std::lock_guard lock(mutex_);
  return builds_;
}

int FakeAudioHost::open_streams() const { return static_cast<int>(open_stream_devices().size()); }

int FakeAudioHost::playing_streams() const {
  std::vector<std::shared_ptr<StreamCore>> cores;
  {
    std::lock_guard lock(mutex_);
    for (const auto& weak : streams_)
      if (auto core = weak.lock()) cores.push_back(core);
  }
  int n = 0;
  for (auto& core : cores) {
    std::lock_guard lock(core->mutex);
    if (core->alive && core->playing) ++n;
  }
  return n;
}

bool FakeAudioHost::is_playing(const std::string& backend_id) const {
  for (auto& core : streams_of(backend_id)) {
    std::lock_guard lock(core->mutex);
    if (core->alive && core->playing) return true;
  }
  return false;
}

std::vector<std::string> FakeAudioHost::open_stream_devices() const {
  std::vector<std::shared_ptr<StreamCore>> cores;
  {
    std::lock_guard lock(mutex_);
    for (const auto& weak : streams_)
      if (auto core = weak.lock()) cores.push_back(core);
  }
  std::vector<std::string> out;
  for (auto& core : cores) {
    std::lock_guard lock(core->mutex);
    if (core->alive) out.push_back(core->backend_id);
  }
  return out;
}

std::vector<std::string> FakeAudioHost::device_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& d : devices_) out.push_back(d.backend_id);
  return out;
}

std::optional<FakeDevice> FakeAudioHost::find(const std::string& backend_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& d : devices_)
    if (d.backend_id == backend_id) return d;
  return std::nullopt;
}

void FakeAudioHost::fire_change() {
  std::lock_guard lock(listener_mutex_);
  if (listener_) listener_();
}

std::optional<DeviceHandle> FakeAudioHost::default_input_device() {
  std::lock_guard lock(mutex_);
  if (!default_input_ || !server_reachable_) return std::nullopt;
  for (const auto& d : devices_)
    if (d.backend_id == *default_input_) return DeviceHandle{d.backend_id};
  return std::nullopt;
}

Result<std::vector<DeviceHandle>> FakeAudioHost::input_devices() {
  std::lock_guard lock(mutex_);
  ++enumerations_;
  if (enumeration_error_) return fail(*enumeration_error_);
  std::vector<DeviceHandle> out;
  for (const auto& d : devices_) out.push_back(DeviceHandle{d.backend_id});
  return out;
}

Result<std::string> FakeAudioHost::device_name(const DeviceHandle& device) {
  auto d = find(device.backend_id);
  if (!d || !d->name) return fail("device name unavailable");
  return *d->name;
}

Result<std::string> FakeAudioHost::device_id(const DeviceHandle& device) {
  auto d = find(device.backend_id);
  if (!d || !d->unique_id) return fail("device id unavailable");
  return *d->unique_id;
}

Result<DeviceDescription> FakeAudioHost::description(const DeviceHandle& device) {
  auto d = find(device.backend_id);
  if (!d || !d->description) return fail("description unavailable");
  return *d->description;
}

std::optional<Result<TransportType>> FakeAudioHost::transport_for_name(std::string_view name) {
  std::lock_guard lock(mutex_);
  for (const auto& d : devices_) {
    if (!d.name || *d.name != name) continue;
    if (d.transport_read_fails) return Result<TransportType>(fail("status -50"));
    if (!d.transport) return std::nullopt;
    return Result<TransportType>(*d.transport);
  }
  return std::nullopt;
}

Result<InputConfig> FakeAudioHost::default_input_config(const DeviceHandle& device) {
  auto d = find(device.backend_id);
  if (!d) return fail("The requested device is no longer available");
  if (d->config_fails) return fail("default config unavailable");
  return d->config;
}

Result<std::unique_ptr<InputStream>> FakeAudioHost::build_input_stream(const DeviceHandle& device,
                                                                      const InputConfig& config,
                                                                      DataCallback on_data,
                                                                      ErrorCallback on_error) {
  std::unique_lock lock(mutex_);
  build_gate_.wait(lock, [&] { return !block_builds_; });
  ++builds_;
  if (auto it = build_failures_.find(device.backend_id); it != build_failures_.end() && it->second.first > 0) {
    --it->second.first;
    return fail(it->second.second);
  }
  bool present = std::any_of(devices_.begin(), devices_.end(),
                             [&](const FakeDevice& d) { return d.backend_id == device.backend_id; });
  if (!present) return fail("The requested device is no longer available");
  auto core = std::make_shared<StreamCore>();
  core->backend_id = device.backend_id;
  core->config = config;
  core->on_data = std::move(on_data);
  core->on_error = std::move(on_error);
  std::erase_if(streams_, [](const std::weak_ptr<StreamCore>& w) { return w.expired(); });
  streams_.push_back(core);
  return std::unique_ptr<InputStream>(std::make_unique<FakeStream>(this, std::move(core)));
}

void FakeAudioHost::set_device_change_listener(std::function<void()> listener) {
  std::lock_guard lock(listener_mutex_);
  listener_ = std::move(listener);
}

// --- FakeOutputMute ---

void FakeOutputMute::set_default_output(std::optional<std::string> device) {
  std::lock_guard lock(mutex_);
  default_output_ = std::move(device);
}
void FakeOutputMute::set_muted_state(const std::string& device, bool muted) {
  std::lock_guard lock(mutex_);
  muted_[device] = muted;
}
bool FakeOutputMute::muted(const std::string& device) const {
  std::lock_guard lock(mutex_);
  auto it = muted_.find(device);
  return it != muted_.end() && it->second;
}
void FakeOutputMute::fail_reads(bool fail) {
  std::lock_guard lock(mutex_);
  fail_reads_ = fail;
}
void FakeOutputMute::fail_writes(bool fail) {
  std::lock_guard lock(mutex_);
  fail_writes_ = fail;
}
int FakeOutputMute::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}
Result<std::string> FakeOutputMute::default_output_device() {
  std::lock_guard lock(mutex_);
  if (!default_output_) return fail("no default output device");
  return *default_output_;
}
Result<bool> FakeOutputMute::is_muted(const std::string& device) {
  std::lock_guard lock(mutex_);
  if (fail_reads_) return fail("read refused");
  return muted_[device];
}
Status FakeOutputMute::set_muted(const std::string& device, bool muted) {
  std::lock_guard lock(mutex_);
  if (fail_writes_) return fail("write refused");
  ++writes_;
  muted_[device] = muted;
  return {};
}

}  // namespace platform::fake
