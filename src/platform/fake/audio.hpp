#pragma once
// In-memory audio devices for tests: devices appear and vanish, streams deliver
// the samples a test gives them in any channel layout, and failures are injected.
// Samples are delivered synchronously on the test's thread, so a test knows that
// a buffer has been handled when deliver() returns.
#include <cstdint>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.hpp"

namespace platform::fake {

struct FakeDevice {
  std::string backend_id;
  // nullopt: reading the name (or id, or description) fails.
  std::optional<std::string> name;
  std::optional<std::string> unique_id;
  std::optional<DeviceDescription> description;
  InputConfig config;
  bool config_fails = false;
  // What transport_for_name() reports for this device's name.
  std::optional<TransportType> transport;
  bool transport_read_fails = false;
};

// Convenience: a readable device with one name used as id, description and key.
FakeDevice make_device(std::string name, std::optional<InterfaceKind> kind = InterfaceKind::BuiltIn,
                       InputConfig config = {});

// Thread-safe.
class FakeAudioHost final : public AudioHost {
 public:
  FakeAudioHost() = default;
  ~FakeAudioHost() override;

  // --- arranging a scenario ---
  void add_device(FakeDevice device);
  // Removes the device; open streams on it receive DeviceNotAvailable when
  // `notify_streams` is set. Fires the change listener.
  void remove_device(const std::string& backend_id, bool notify_streams = true);
  void set_default_input(std::optional<std::string> backend_id);
  void set_enumeration_error(std::optional<std::string> error);
  // An unreachable server has no devices and says so; losing it fires the
  // change listener, as a sound server's connection failure does.
  void set_server_reachable(bool reachable);
  // The next `count` builds on the device fail with `message`.
  void fail_builds(const std::string& backend_id, int count, std::string message = "build failed");
  // The next `count` play() calls of any stream fail.
  void fail_plays(int count, std::string message = "play failed");
  // Every build blocks until release_builds(); lets a test hold the audio thread.
  void block_builds(bool block);

  // --- driving streams ---
  // Delivers one buffer to every playing stream of the device; returns how many got it.
  int deliver(const std::string& backend_id, const InputBuffer& buffer);
  int deliver_f32(const std::string& backend_id, const std::vector<float>& samples);
  int deliver_i16(const std::string& backend_id, const std::vector<std::int16_t>& samples);
  int deliver_u16(const std::string& backend_id, const std::vector<std::uint16_t>& samples);
  // Sends an error to every open stream of the device; returns how many got it.
  int inject_error(const std::string& backend_id, const StreamError& error);

  // --- observing ---
  int builds() const;
  int open_streams() const;
  int playing_streams() const;
  bool is_playing(const std::string& backend_id) const;
  // Backend id of the devices with an open stream, oldest first.
  std::vector<std::string> open_stream_devices() const;
  std::vector<std::string> device_ids() const;

  // --- AudioHost ---
  std::optional<DeviceHandle> default_input_device() override;
  bool server_reachable() override;
  // While the server is reachable every change fires the listener.
  bool notifies_changes() override;
  // How often server_reachable() was asked (each ask is a reconnection attempt).
  int reachability_checks() const;
  // How often the device list was read.
  int enumerations() const;
  Result<std::vector<DeviceHandle>> input_devices() override;
  Result<std::string> device_name(const DeviceHandle& device) override;
  Result<std::string> device_id(const DeviceHandle& device) override;
  Result<DeviceDescription> description(const DeviceHandle& device) override;
  std::optional<Result<TransportType>> transport_for_name(std::string_view name) override;
  Result<InputConfig> default_input_config(const DeviceHandle& device) override;
  Result<std::unique_ptr<InputStream>> build_input_stream(const DeviceHandle& device,
                                                          const InputConfig& config,
                                                          DataCallback on_data,
                                                          ErrorCallback on_error) override;
  void set_device_change_listener(std::function<void()> listener) override;

  struct StreamCore;
  // Used by the streams.
  std::optional<std::string> take_play_failure();

 private:
  std::optional<FakeDevice> find(const std::string& backend_id) const;
  void fire_change();
  std::vector<std::shared_ptr<StreamCore>> streams_of(const std::string& backend_id) const;

  mutable std::mutex mutex_;
  std::condition_variable_any build_gate_;
  bool block_builds_ = false;
  std::vector<FakeDevice> devices_;
  std::optional<std::string> default_input_;
  std::optional<std::string> enumeration_error_;
  bool server_reachable_ = true;
  int reachability_checks_ = 0;
  int enumerations_ = 0;
  std::map<std::string, std::pair<int, std::string>> build_failures_;
  int play_failures_ = 0;
  std::string play_failure_message_;
  int builds_ = 0;
  std::vector<std::weak_ptr<StreamCore>> streams_;
  std::mutex listener_mutex_;  // held while the listener runs
  std::function<void()> listener_;
};

// An output whose mute switch tests read and fail at will. Thread-safe.
class FakeOutputMute final : public OutputMute {
 public:
  void set_default_output(std::optional<std::string> device);
  void set_muted_state(const std::string& device, bool muted);
  bool muted(const std::string& device) const;
  void fail_reads(bool fail);
  void fail_writes(bool fail);
  int writes() const;

  Result<std::string> default_output_device() override;
  Result<bool> is_muted(const std::string& device) override;
  Status set_muted(const std::string& device, bool muted) override;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> default_output_ = std::string("speakers");
  std::map<std::string, bool> muted_;
  bool fail_reads_ = false;
  bool fail_writes_ = false;
  int writes_ = 0;
};

}  // namespace platform::fake
