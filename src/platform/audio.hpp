#pragma once
// The audio device layer: input devices, capture streams, device-change
// notification and the default output's mute state. Core code talks only to
// these interfaces; the in-memory host in platform/fake drives the tests and the
// PulseAudio host in platform/linux serves the application.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace platform {

enum class SampleFormat : std::uint8_t {
  I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, DsdU8, DsdU16, DsdU32
};
std::string_view sample_format_name(SampleFormat format);

// How a device is attached, as its description reports it.
enum class InterfaceKind : std::uint8_t {
  Usb, FireWire, Thunderbolt, BuiltIn, Pci, Line, Spdif, Bluetooth, Hdmi, Network, Virtual,
  DisplayPort, Aggregate
};

// The transport a backend reports for a device found by name (a second source of
// the same knowledge for devices whose description names no interface).
enum class TransportType : std::uint8_t {
  Usb, FireWire, Thunderbolt, BuiltIn, Pci, Avb, Continuity, Bluetooth, Hdmi, AirPlay, Virtual,
  DisplayPort, Aggregate, Other
};

struct DeviceDescription {
  std::string name;
  std::optional<std::string> alternative_name;
  std::optional<InterfaceKind> interface_kind;
  bool is_virtual = false;
};

struct InputConfig {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 48000;
  SampleFormat format = SampleFormat::F32;
};

// Identifies one device of one host; only meaningful to the host that gave it.
struct DeviceHandle {
  std::string backend_id;
  bool operator==(const DeviceHandle&) const = default;
};

// One buffer of interleaved samples in the stream's format.
using InputBuffer = std::variant<std::span<const float>, std::span<const std::int16_t>,
                                 std::span<const std::uint16_t>>;

struct StreamError {
  enum class Kind : std::uint8_t { DeviceNotAvailable, StreamInvalidated, BufferUnderrun, Backend };
  Kind kind = Kind::Backend;
  std::string description;
  std::string text() const;
};

using DataCallback = std::function<void(const InputBuffer&)>;
using ErrorCallback = std::function<void(const StreamError&)>;

// Owned by one thread at a time. Destroying the stream stops it; after the
// destructor returns no callback of the stream runs any more.
class InputStream {
 public:
  virtual ~InputStream() = default;
  // Starts the delivery. A backend whose device takes a while to deliver
  // after a start (a sound server retiming its graph for a new stream)
  // returns once the first samples have reached the data callback, or at
  // its own bound, so that what the caller records begins at the return.
  virtual Status play() = 0;
  virtual Status pause() = 0;
  // Hands the data callback, within at most `bound`, what the device has
  // captured until now and the backend still holds on its way, so that a
  // recording stopped now keeps its last moments. Returns at once where
  // nothing is held back.
  virtual void deliver_pending(std::chrono::milliseconds bound) { (void)bound; }
};

// Thread-safe: the audio thread, the device monitor and commands call it at once.
class AudioHost {
 public:
  virtual ~AudioHost() = default;
  virtual std::optional<DeviceHandle> default_input_device() = 0;
  // Only devices that can record.
  virtual Result<std::vector<DeviceHandle>> input_devices() = 0;
  virtual Result<std::string> device_name(const DeviceHandle& device) = 0;
  // A stable per-device identifier.
  virtual Result<std::string> device_id(const DeviceHandle& device) = 0;
  virtual Result<DeviceDescription> description(const DeviceHandle& device) = 0;
  // Nothing when no device has that name; an error when its transport cannot be read.
  virtual std::optional<Result<TransportType>> transport_for_name(std::string_view name) = 0;
  virtual Result<InputConfig> default_input_config(const DeviceHandle& device) = 0;
  // The stream may already run; callers play or pause it right away.
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(const DeviceHandle& device,
                                                                  const InputConfig& config,
                                                                  DataCallback on_data,
                                                                  ErrorCallback on_error) = 0;
  // Called (on a backend thread) whenever devices come or go. One listener;
  // a new one replaces the old, an empty function removes it. Once this
  // returns, the previous listener is neither running nor called again. The
  // listener must be quick and must not call back into the host.
  virtual void set_device_change_listener(std::function<void()> listener) = 0;
  // False while the sound server cannot be reached; such a host tries again
  // on its next request. A host that needs no server is always reachable.
  virtual bool server_reachable() { return true; }
  // True while the listener hears of every device change, so a watcher need
  // not look on a timer. A host that cannot tell (or whose server is gone and
  // comes back only on a request) answers false. Never blocks.
  virtual bool notifies_changes() { return false; }
  // True while the server cannot be reached and the listener will hear when
  // it may be back (its socket appeared), so a watcher need not ask on a
  // timer meanwhile. Never blocks.
  virtual bool tells_server_return() { return false; }
};

// The default output device's mute switch. Thread-safe.
class OutputMute {
 public:
  virtual ~OutputMute() = default;
  // The current default output device; an error when there is none.
  virtual Result<std::string> default_output_device() = 0;
  virtual Result<bool> is_muted(const std::string& device) = 0;
  virtual Status set_muted(const std::string& device, bool muted) = 0;
};

}  // namespace platform
