#include "audio/audio_devices.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <tuple>

#include "base/digest.hpp"
#include "base/logging.hpp"

namespace audio_devices {

namespace {

using platform::InterfaceKind;
using platform::TransportType;

struct TransportRow {
  const char* type_name;
  std::uint32_t score;
};

constexpr TransportRow kUsb{"usb", 100}, kFireWire{"firewire", 90}, kThunderbolt{"thunderbolt", 90},
    kBuiltIn{"built_in", 50}, kPci{"pci", 50}, kLine{"line", 50}, kSpdif{"spdif", 50}, kAvb{"avb", 50},
    kUnknown{"unknown", 30}, kContinuity{"continuity", 15}, kBluetooth{"bluetooth", 10}, kHdmi{"hdmi", 5},
    kNetwork{"network", 5}, kVirtual{"virtual", 5}, kDisplayPort{"display_port", 5}, kAggregate{"aggregate", 5};

TransportRow row_for_interface(InterfaceKind kind) {
  switch (kind) {
    case InterfaceKind::Usb: return kUsb;
    case InterfaceKind::FireWire: return kFireWire;
    case InterfaceKind::Thunderbolt: return kThunderbolt;
    case InterfaceKind::BuiltIn: return kBuiltIn;
    case InterfaceKind::Pci: return kPci;
    case InterfaceKind::Line: return kLine;
    case InterfaceKind::Spdif: return kSpdif;
    case InterfaceKind::Bluetooth: return kBluetooth;
    case InterfaceKind::Hdmi: return kHdmi;
    case InterfaceKind::Network: return kNetwork;
    case InterfaceKind::Virtual: return kVirtual;
    case InterfaceKind::DisplayPort: return kDisplayPort;
    case InterfaceKind::Aggregate: return kAggregate;
  }
  return kUnknown;
}

// A PCI transport means the machine's own audio hardware.
TransportRow row_for_transport(TransportType type) {
  switch (type) {
    case TransportType::Usb: return kUsb;
    case TransportType::FireWire: return kFireWire;
    case TransportType::Thunderbolt: return kThunderbolt;
    case TransportType::BuiltIn:
    case TransportType::Pci: return kBuiltIn;
    case TransportType::Avb: return kAvb;
    case TransportType::Continuity: return kContinuity;
    case TransportType::Bluetooth: return kBluetooth;
    case TransportType::Hdmi: return kHdmi;
    case TransportType::AirPlay: return kNetwork;
    case TransportType::Virtual: return kVirtual;
    case TransportType::DisplayPort: return kDisplayPort;
    case TransportType::Aggregate: return kAggregate;
    case TransportType::Other: return kUnknown;
  }
  return kUnknown;
}

Transport to_transport(TransportRow row) { return Transport{row.type_name, row.score}; }

std::optional<Transport> transport_by_name(platform::AudioHost& host, const std::string& name) {
  auto found = host.transport_for_name(name);
  if (!found) return std::nullopt;
  if (!*found) {
    logging::warn("[AudioDevice] Failed to get transport type for device {}: {}", name, found->error());
    return std::nullopt;
  }
  Transport t = to_transport(row_for_transport(**found));
  logging::debug("[AudioDevice] Transport type for device {}: {}", name, t.type_name);
  return t;
}

}  // namespace

struct DeviceClassification {
  std::string name;
  std::string display_name;
  std::string device_type;
  std::uint32_t score = 0;
};

struct AutoSelectState {
  std::optional<std::string> last_selected;
  std::set<std::string> known_keys;
  std::map<std::string, DeviceClassification> classifications;
};

namespace {

// Runs with the state's mutex held.
std::optional<std::string> select_best_device(AutoSelectState& state,
                                              const std::map<std::string, DeviceClassification>& given,
                                              const std::vector<std::pair<std::string, std::string>>& listed,
                                              const std::optional<std::string>& default_name) {
  std::set<std::string> current;
  for (const auto& [key, name] : listed) current.insert(key);
  const bool unchanged = current == state.known_keys;
  std::set<std::string> new_keys;
  if (!unchanged) {
    std::set_difference(current.begin(), current.end(), state.known_keys.begin(), state.known_keys.end(),
                        std::inserter(new_keys, new_keys.end()));
    for (const auto& key : state.known_keys)
      if (!current.contains(key)) state.classifications.erase(key);
  }
  for (const auto& [key, c] : given) state.classifications[key] = c;

  if (!(unchanged && state.last_selected && current.contains(*state.last_selected))) {
    if (listed.empty() || state.classifications.empty()) {
      state.last_selected.reset();
    } else {
      // Higher score, then a just plugged-in device, then the system default,
      // then names for a stable order.
      using Rank = std::tuple<std::uint32_t, bool, bool>;
      std::optional<std::pair<Rank, std::pair<std::string, std::string>>> best;  // (rank, (display name, key))
      for (const auto& [key, name] : listed) {
        auto it = state.classifications.find(key);
        if (it == state.classifications.end()) continue;
        Rank rank{it->second.score, new_keys.contains(key), default_name && *default_name == name};
        std::pair<std::string, std::string> tie{it->second.display_name, key};
        bool better = !best || rank > best->first || (rank == best->first && tie < best->second);
        if (better) best = std::pair{rank, tie};
      }
      if (best) {
        state.last_selected = best->second.second;
      } else {
        state.last_selected.reset();
      }
    }
  }
  state.known_keys = std::move(current);
  return state.last_selected;
}

std::optional<std::string> default_device_name(platform::AudioHost& host) {
  auto device = host.default_input_device();
  if (!device) return std::nullopt;
  return device_name_or_unknown(host, *device);
}

DeviceClassification classify(platform::AudioHost& host, const platform::DeviceHandle& device,
                              const std::string& name) {
  auto transport = classify_transport(host, device);
  return DeviceClassification{name, get_display_name(host, device), transport.type_name, transport.score};
}

}  // namespace

nlohmann::ordered_json AudioDevice::serialize() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["name"] = name;
  j["device_type"] = device_type;
  j["score"] = score;
  j["is_default"] = is_default;
  if (resolved_device_name) j["resolved_device_name"] = *resolved_device_name;
  if (resolved_device_type) j["resolved_device_type"] = *resolved_device_type;
  return j;
}

nlohmann::ordered_json serialize_list(const std::vector<AudioDevice>& devices) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& d : devices) arr.push_back(d.serialize());
  return arr;
}

std::string device_name_or_unknown(platform::AudioHost& host, const platform::DeviceHandle& device) {
  auto name = host.device_name(device);
  return name ? *name : std::string(kUnknownName);
}

std::string device_key(platform::AudioHost& host, const platform::DeviceHandle& device) {
  if (auto id = host.device_id(device)) return *id;
  if (auto name = host.device_name(device)) return *name;
  return {};
}

std::string get_display_name(platform::AudioHost& host, const platform::DeviceHandle& device) {
  auto description = host.description(device);
  if (!description) return std::string(kUnknownDisplayName);
  if (description->alternative_name && !description->alternative_name->empty()) {
    return *description->alternative_name;
  }
  return description->name;
}

Transport classify_transport(platform::AudioHost& host, const platform::DeviceHandle& device) {
  auto description = host.description(device);
  if (description && description->interface_kind) {
    return to_transport(row_for_interface(*description->interface_kind));
  }
  if (auto by_name = transport_by_name(host, device_name_or_unknown(host, device))) return *by_name;
  if (description && description->is_virtual) return to_transport(kVirtual);
  return to_transport(kUnknown);
}

std::vector<std::string> collect_input_device_names(platform::AudioHost& host) {
  std::vector<std::string> names;
  auto devices = host.input_devices();
  if (!devices) return names;
  for (const auto& d : *devices) names.push_back(device_name_or_unknown(host, d));
  return names;
}

bool name_matches(std::string_view device_name, std::string_view requested) {
  return requested.starts_with(device_name);
}

std::uint64_t topology_hash_of_keys(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  std::vector<std::uint8_t> stream;
  for (const auto& k : keys) {
    stream.insert(stream.end(), k.begin(), k.end());
    stream.push_back(0xFF);
  }
  return digest::siphash13(stream);
}

std::uint64_t compute_topology_hash(platform::AudioHost& host) {
  std::vector<std::string> keys;
  if (auto devices = host.input_devices()) {
    for (const auto& d : *devices) keys.push_back(device_key(host, d));
  }
  return topology_hash_of_keys(std::move(keys));
}

bool devices_equivalent(const std::vector<AudioDevice>& a, const std::vector<AudioDevice>& b) { return a == b; }

AutoSelect::AutoSelect() : state_(std::make_unique<AutoSelectState>()) {}
AutoSelect::~AutoSelect() = default;

Result<std::vector<AudioDevice>> AutoSelect::list_input_devices(platform::AudioHost& host) {
  auto default_name = default_device_name(host);
  auto devices = host.input_devices();
  if (!devices) return fail(devices.error());

  std::vector<std::pair<std::string, std::string>> listed;
  std::map<std::string, DeviceClassification> given;
  std::vector<AudioDevice> entries;
  for (const auto& device : *devices) {
    auto key = device_key(host, device);
    auto name = device_name_or_unknown(host, device);
    auto c = classify(host, device, name);
    listed.emplace_back(key, name);
    entries.push_back(AudioDevice{name, c.display_name, c.device_type, c.score,
                                  default_name && *default_name == name, std::nullopt, std::nullopt});
    given[key] = std::move(c);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const AudioDevice& x, const AudioDevice& y) {
    if (x.is_default != y.is_default) return x.is_default;
    if (x.name != y.name) return x.name < y.name;
    return x.id < y.id;
  });

  AudioDevice automatic{std::string(kSystemDevice), std::string(kSystemDevice), std::string(kSystemDevice), 0,
                        false, std::nullopt, std::nullopt};
  {
    rt::MutexLock lock(mutex_);
    auto& state = *state_;
    if (auto key = select_best_device(state, given, listed, default_name)) {
      if (auto it = state.classifications.find(*key); it != state.classifications.end()) {
        automatic.resolved_device_name = it->second.display_name;
        automatic.resolved_device_type = it->second.device_type;
      }
    }
  }

  bool all_virtual = std::all_of(entries.begin(), entries.end(),
                                 [](const AudioDevice& d) { return d.device_type == kVirtual.type_name; });
  if (!all_virtual) {
    std::erase_if(entries, [](const AudioDevice& d) { return d.device_type == kVirtual.type_name; });
  }
  std::vector<AudioDevice> out;
  out.reserve(entries.size() + 1);
  out.push_back(std::move(automatic));
  std::move(entries.begin(), entries.end(), std::back_inserter(out));
  return out;
}

std::optional<ResolvedAutoDevice> AutoSelect::resolve_auto_device(platform::AudioHost& host) {
  auto devices = host.input_devices();
  if (!devices) return std::nullopt;
  if (devices->empty()) {
    logging::info("[AutoSelect] No input devices found");
    return std::nullopt;
  }
  struct Entry {
    std::string key;
    platform::DeviceHandle device;
    std::string name;
  };
  std::vector<Entry> entries;
  std::vector<std::string> keys;
  for (const auto& d : *devices) {
    entries.push_back(Entry{device_key(host, d), d, device_name_or_unknown(host, d)});
    keys.push_back(entries.back().key);
  }
  const std::uint64_t hash = topology_hash_of_keys(keys);

  std::map<std::string, DeviceClassification> cached;
  {
    rt::MutexLock lock(mutex_);
    auto& state = *state_;
    for (const auto& e : entries)
      if (auto it = state.classifications.find(e.key); it != state.classifications.end()) cached[e.key] = it->second;
  }
  // Classification may query the backend; it runs without the lock.
  std::map<std::string, DeviceClassification> fresh;
  for (const auto& e : entries) {
    if (cached.contains(e.key) || fresh.contains(e.key)) continue;
    auto c = classify(host, e.device, e.name);
    logging::debug("[AutoSelect] New device classified: {} ({}) score={}", c.display_name, c.device_type, c.score);
    fresh[e.key] = std::move(c);
  }
  auto default_name = default_device_name(host);

  std::optional<DeviceClassification> chosen;
  {
    rt::MutexLock lock(mutex_);
    auto& state = *state_;
    std::map<std::string, DeviceClassification> given;
    std::vector<std::pair<std::string, std::string>> listed;
    for (const auto& e : entries) {
      listed.emplace_back(e.key, e.name);
      if (auto it = state.classifications.find(e.key); it != state.classifications.end()) {
        given[e.key] = it->second;
      } else if (auto f = fresh.find(e.key); f != fresh.end()) {
        given[e.key] = f->second;
      } else if (auto c = cached.find(e.key); c != cached.end()) {
        given[e.key] = c->second;
      } else {
        logging::warn("[AutoSelect] Device '{}' missing from all sources, skipping", e.key);
      }
    }
    if (auto key = select_best_device(state, given, listed, default_name)) {
      if (auto it = state.classifications.find(*key); it != state.classifications.end()) chosen = it->second;
    }
  }
  if (chosen) {
    for (const auto& e : entries) {
      if (e.name == chosen->name) return ResolvedAutoDevice{e.name, chosen->display_name, hash, e.device};
    }
  }
  logging::info("[AutoSelect] Best device not found in current devices, falling back to system default");
  auto fallback = host.default_input_device();
  if (!fallback) return std::nullopt;
  return ResolvedAutoDevice{device_name_or_unknown(host, *fallback), get_display_name(host, *fallback), hash,
                            *fallback};
}

}  // namespace audio_devices
