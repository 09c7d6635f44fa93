#pragma once
// The audio device layer on PulseAudio (and on PipeWire through its PulseAudio
// server): sources as input devices, capture streams, change notification by
// subscription, and the default sink's mute switch.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio.hpp"

namespace platform::pulse {

struct Options {
  std::string application_name = "Plinva";
  // The server to use; none: the user's default server.
  std::optional<std::string> server;
  // Limit for connecting and for every request to the server.
  std::chrono::milliseconds timeout{5000};
  // A server that does not answer yet still gives a host, which connects at
  // its next request (a server started after the program, or restarted).
  bool connect_later = false;
  // How much audio the server hands over per wake-up of the capture thread.
  // 25 ms: a wake-up costs about the same whatever it carries, so fewer of
  // them cost less, while the level meter (one reading per 50 ms) still gets
  // one every other fragment and a streaming service's 200 ms chunk waits at
  // most one fragment longer than its own length.
  std::chrono::milliseconds capture_fragment{25};
};

class PulseAudioHost;

// The file of the server's socket: that of `server` (or, when none is given,
// of $PULSE_SERVER) when it names one ("unix:/path", "/path"), otherwise the
// default one in $PULSE_RUNTIME_PATH or $XDG_RUNTIME_DIR/pulse. Nothing for a
// network server or a list of servers.
std::optional<std::filesystem::path> server_socket_path(const std::optional<std::string>& server,
                                                        const char* pulse_server, const char* pulse_runtime_path,
                                                        const char* xdg_runtime_dir);

// Connects to the server. Fails with the server's error text when none
// answers, unless `connect_later` is set.
Result<std::shared_ptr<PulseAudioHost>> connect(const Options& options = {});

// Thread-safe. Monitor sources (the sound a sink plays) are not input devices.
class PulseAudioHost final : public AudioHost, public OutputMute {
 public:
  ~PulseAudioHost() override;

  std::optional<DeviceHandle> default_input_device() override;
  Result<std::vector<DeviceHandle>> input_devices() override;
  Result<std::string> device_name(const DeviceHandle& device) override;
  Result<std::string> device_id(const DeviceHandle& device) override;
  Result<DeviceDescription> description(const DeviceHandle& device) override;
  std::optional<Result<TransportType>> transport_for_name(std::string_view name) override;
  Result<InputConfig> default_input_config(const DeviceHandle& device) override;
  Result<std::unique_ptr<InputStream>> build_input_stream(const DeviceHandle& device, const InputConfig& config,
                                                          DataCallback on_data, ErrorCallback on_error) override;
  void set_device_change_listener(std::function<void()> listener) override;
  bool server_reachable() override;
  bool notifies_changes() override;
  bool tells_server_return() override;

  Result<std::string> default_output_device() override;
  Result<bool> is_muted(const std::string& device) override;
  Status set_muted(const std::string& device, bool muted) override;

  struct Impl;
  explicit PulseAudioHost(std::unique_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::pulse
