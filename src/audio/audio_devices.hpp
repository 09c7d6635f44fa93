#pragma once
// The machine's audio input devices: the list for the front end's device
// selector, transport classification, the sticky automatic choice and the
// topology hash that tells when devices came or went. Thread-safe; the one
// shared piece, the automatic choice's memory of the previous selection, is
// the `AutoSelect` the program holds.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/audio.hpp"
#include "rt/mutex.hpp"

namespace audio_devices {

inline constexpr std::string_view kSystemDevice = "system";
inline constexpr std::string_view kUnknownName = "unknown";
inline constexpr std::string_view kUnknownDisplayName = "Unknown Device";

// One entry of the device list sent to the front end. The automatic entry
// ("system") heads the list.
struct AudioDevice {
  std::string id;  // the device name; what config and the front end store
  std::string name;  // display name
  std::string device_type;
  std::uint32_t score = 0;
  bool is_default = false;
  std::optional<std::string> resolved_device_name;  // automatic entry only
  std::optional<std::string> resolved_device_type;  // automatic entry only

  nlohmann::ordered_json serialize() const;
  bool operator==(const AudioDevice&) const = default;
};

nlohmann::ordered_json serialize_list(const std::vector<AudioDevice>& devices);

struct Transport {
  std::string type_name;
  std::uint32_t score = 0;
  bool operator==(const Transport&) const = default;
};

struct ResolvedAutoDevice {
  std::string name;
  std::string display_name;
  std::uint64_t topology_hash = 0;
  platform::DeviceHandle device;
};

struct AutoSelectState;

// The automatic choice of the input device and its memory of the previous
// selection, which keeps it where it is while the same devices stay. The
// program has one, shared by the audio thread, the device list and the
// watchers. Thread-safe.
class AutoSelect {
 public:
  AutoSelect();
  ~AutoSelect();
  AutoSelect(const AutoSelect&) = delete;
  AutoSelect& operator=(const AutoSelect&) = delete;

  // The list for the device selector: the automatic entry first, resolved.
  Result<std::vector<AudioDevice>> list_input_devices(platform::AudioHost& host);
  // Never fails: nothing when there is no device to choose.
  std::optional<ResolvedAutoDevice> resolve_auto_device(platform::AudioHost& host);

 private:
  rt::Mutex mutex_;
  std::unique_ptr<AutoSelectState> state_ PT_GUARDED_BY(mutex_);
};

std::uint64_t compute_topology_hash(platform::AudioHost& host);
bool devices_equivalent(const std::vector<AudioDevice>& a, const std::vector<AudioDevice>& b);

Transport classify_transport(platform::AudioHost& host, const platform::DeviceHandle& device);
std::string get_display_name(platform::AudioHost& host, const platform::DeviceHandle& device);
std::string device_name_or_unknown(platform::AudioHost& host, const platform::DeviceHandle& device);
std::string device_key(platform::AudioHost& host, const platform::DeviceHandle& device);
// Names of all input devices in enumeration order; empty when enumeration fails.
std::vector<std::string> collect_input_device_names(platform::AudioHost& host);

// SipHash-1-3 with a zero key over the sorted keys, each followed by 0xFF.
std::uint64_t topology_hash_of_keys(std::vector<std::string> keys);

// Whether a stored device name names this device: equal, or the stored name is
// the device's name with something appended (a " (2)" the system added).
bool name_matches(std::string_view device_name, std::string_view requested);

}  // namespace audio_devices
