#include "audio/audio_devices.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/logging.hpp"
#include "platform/fake/audio.hpp"

namespace {

using platform::InterfaceKind;
using platform::TransportType;
using platform::fake::FakeAudioHost;
using platform::fake::FakeDevice;
using platform::fake::make_device;

class AudioDevicesTest : public ::testing::Test {
 protected:
  std::optional<std::string> auto_choice() {
    auto r = choice->resolve_auto_device(host);
    if (!r) return std::nullopt;
    return r->name;
  }

  FakeAudioHost host;
  // The memory of the automatic choice; a new one forgets the previous selection.
  std::unique_ptr<audio_devices::AutoSelect> choice = std::make_unique<audio_devices::AutoSelect>();
};

TEST(TopologyHashTest, MatchesReferenceSipHash13) {
  EXPECT_EQ(audio_devices::topology_hash_of_keys({"uid:x", "uid:USB Mic"}), 3480169610457738766ull);
}

TEST_F(AudioDevicesTest, TopologyHashDependsOnTheSetOfDevicesOnly) {
  host.add_device(make_device("A"));
  host.add_device(make_device("B"));
  auto ab = audio_devices::compute_topology_hash(host);
  FakeAudioHost other;
  other.add_device(make_device("B"));
  other.add_device(make_device("A"));
  EXPECT_EQ(audio_devices::compute_topology_hash(other), ab) << "order of enumeration must not matter";
  host.add_device(make_device("C"));
  EXPECT_NE(audio_devices::compute_topology_hash(host), ab);
  auto resolved = choice->resolve_auto_device(host);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->topology_hash, audio_devices::compute_topology_hash(host));
}

TEST_F(AudioDevicesTest, ClassifiesByInterfaceThenTransportThenVirtualFlag) {
  struct Case {
    const char* name;
    std::optional<InterfaceKind> kind;
    std::optional<TransportType> transport;
    bool is_virtual;
    bool description_readable;
    audio_devices::Transport expected;
  };
  const Case cases[] = {
      {"usb by interface", InterfaceKind::Usb, TransportType::Bluetooth, false, true, {"usb", 100}},
      {"pci interface", InterfaceKind::Pci, std::nullopt, false, true, {"pci", 50}},
      {"pci transport is built in", std::nullopt, TransportType::Pci, false, true, {"built_in", 50}},
      {"bluetooth transport", std::nullopt, TransportType::Bluetooth, false, true, {"bluetooth", 10}},
      {"continuity", std::nullopt, TransportType::Continuity, false, true, {"continuity", 15}},
      {"airplay is network", std::nullopt, TransportType::AirPlay, false, true, {"network", 5}},
      {"other transport", std::nullopt, TransportType::Other, false, true, {"unknown", 30}},
      {"virtual flag", std::nullopt, std::nullopt, true, true, {"virtual", 5}},
      {"nothing known", std::nullopt, std::nullopt, false, true, {"unknown", 30}},
      {"no description, transport", std::nullopt, TransportType::Thunderbolt, false, false, {"thunderbolt", 90}},
  };
  for (const auto& c : cases) {
    FakeAudioHost h;
    FakeDevice d = make_device(c.name, c.kind);
    d.transport = c.transport;
    d.description->is_virtual = c.is_virtual;
    if (!c.description_readable) d.description.reset();
    h.add_device(d);
    EXPECT_EQ(audio_devices::classify_transport(h, {c.name}), c.expected) << c.name;
  }
  logging::Capture capture;
  FakeAudioHost h;
  FakeDevice d = make_device("broken", std::nullopt);
  d.transport_read_fails = true;
  h.add_device(d);
  EXPECT_EQ(audio_devices::classify_transport(h, {"broken"}), (audio_devices::Transport{"unknown", 30}));
  EXPECT_TRUE(capture.contains("[AudioDevice] Failed to get transport type for device broken"));
}

TEST_F(AudioDevicesTest, NamesFallBackWhenUnreadable) {
  FakeDevice d = make_device("x");
  d.name.reset();
  d.unique_id.reset();
  d.description.reset();
  host.add_device(d);
  EXPECT_EQ(audio_devices::device_name_or_unknown(host, {"x"}), "unknown");
  EXPECT_EQ(audio_devices::get_display_name(host, {"x"}), "Unknown Device");
  EXPECT_EQ(audio_devices::device_key(host, {"x"}), "");
  FakeDevice alt = make_device("y");
  alt.description->alternative_name = "Nice Name";
  alt.unique_id.reset();
  host.add_device(alt);
  EXPECT_EQ(audio_devices::get_display_name(host, {"y"}), "Nice Name");
  EXPECT_EQ(audio_devices::device_key(host, {"y"}), "y");
}

TEST_F(AudioDevicesTest, AutomaticChoicePrefersScoreThenNewnessThenDefaultAndSticks) {
  host.add_device(make_device("Built-in Mic", InterfaceKind::BuiltIn));
  host.add_device(make_device("Line In", InterfaceKind::Line));
  host.set_default_input("Line In");
  // First selection: everything is new, equal scores, the default wins.
  EXPECT_EQ(auto_choice(), "Line In");
  // A USB microphone beats both whatever the default is.
  host.add_device(make_device("USB Mic", InterfaceKind::Usb));
  EXPECT_EQ(auto_choice(), "USB Mic");
  host.remove_device("USB Mic");
  EXPECT_EQ(auto_choice(), "Line In");
  // A newly plugged device of equal score wins over the old ones...
  host.add_device(make_device("Another Line", InterfaceKind::Line));
  EXPECT_EQ(auto_choice(), "Another Line");
  // ...and stays chosen while the set is unchanged, even when the default moves.
  host.set_default_input("Built-in Mic");
  EXPECT_EQ(auto_choice(), "Another Line");
}

TEST_F(AudioDevicesTest, TiesBreakOnDisplayNameThenKey) {
  host.add_device(make_device("Zed", InterfaceKind::BuiltIn));
  host.add_device(make_device("Alpha", InterfaceKind::BuiltIn));
  EXPECT_EQ(auto_choice(), "Alpha");

  choice = std::make_unique<audio_devices::AutoSelect>();
  FakeAudioHost same;
  FakeDevice a = make_device("dev-a");
  a.description->name = "Same";
  a.unique_id = "k2";
  FakeDevice b = make_device("dev-b");
  b.description->name = "Same";
  b.unique_id = "k1";
  same.add_device(a);
  same.add_device(b);
  auto r = choice->resolve_auto_device(same);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "dev-b");
}

TEST_F(AudioDevicesTest, ListingConsumesNewnessSoMonitorDoesNotFlipChoice) {
  host.add_device(make_device("Old", InterfaceKind::Line));
  host.set_default_input("Old");
  EXPECT_EQ(auto_choice(), "Old");
  host.add_device(make_device("New", InterfaceKind::Line));
  auto list = choice->list_input_devices(host);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].resolved_device_name, "New");
  EXPECT_EQ(auto_choice(), "New") << "the choice made by the listing stands";
}

TEST_F(AudioDevicesTest, NoDevicesGivesOnlyTheAutomaticEntry) {
  logging::Capture capture;
  auto list = choice->list_input_devices(host);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].serialize().dump(),
            R"({"id":"system","name":"system","device_type":"system","score":0,"is_default":false})");
  EXPECT_FALSE(choice->resolve_auto_device(host));
  EXPECT_TRUE(capture.contains("[AutoSelect] No input devices found"));

  host.set_enumeration_error("backend down");
  auto failed = choice->list_input_devices(host);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "backend down");
}

TEST_F(AudioDevicesTest, ListPutsDefaultFirstThenByNameAndHidesVirtualDevices) {
  host.add_device(make_device("Zoom", InterfaceKind::Usb));
  host.add_device(make_device("Beta", InterfaceKind::BuiltIn));
  host.add_device(make_device("Loopback", InterfaceKind::Virtual));
  host.add_device(make_device("Alpha", InterfaceKind::Bluetooth));
  host.set_default_input("Zoom");
  auto list = choice->list_input_devices(host);
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& d : *list) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"system", "Zoom", "Alpha", "Beta"}));
  EXPECT_TRUE((*list)[1].is_default);
  EXPECT_EQ((*list)[0].serialize().dump(),
            R"({"id":"system","name":"system","device_type":"system","score":0,"is_default":false,)"
            R"("resolved_device_name":"Zoom","resolved_device_type":"usb"})");
  EXPECT_EQ((*list)[1].serialize().dump(),
            R"({"id":"Zoom","name":"Zoom","device_type":"usb","score":100,"is_default":true})");

  FakeAudioHost only_virtual;
  only_virtual.add_device(make_device("V1", InterfaceKind::Virtual));
  only_virtual.add_device(make_device("V2", InterfaceKind::Virtual));
  EXPECT_EQ(choice->list_input_devices(only_virtual)->size(), 3u);
}

TEST_F(AudioDevicesTest, UnchangedDevicesGiveEquivalentLists) {
  host.add_device(make_device("A", InterfaceKind::Usb));
  host.add_device(make_device("B"));
  auto first = choice->list_input_devices(host).value();
  auto second = choice->list_input_devices(host).value();
  EXPECT_TRUE(audio_devices::devices_equivalent(first, second));
  host.add_device(make_device("C"));
  EXPECT_FALSE(audio_devices::devices_equivalent(first, choice->list_input_devices(host).value()));
}

TEST_F(AudioDevicesTest, DuplicateNamesAreBothListedAndFirstIsOpened) {
  FakeDevice a = make_device("Mic", InterfaceKind::BuiltIn);
  a.backend_id = "first";
  a.unique_id = "k-b";
  FakeDevice b = make_device("Mic", InterfaceKind::BuiltIn);
  b.backend_id = "second";
  b.unique_id = "k-a";
  host.add_device(a);
  host.add_device(b);
  host.set_default_input("second");
  auto list = choice->list_input_devices(host).value();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(list[1].is_default && list[2].is_default);
  auto r = choice->resolve_auto_device(host);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->device.backend_id, "first");
}

TEST_F(AudioDevicesTest, FallsBackToDefaultWhenChosenNameIsGone) {
  // A device renamed under the same identifier keeps its cached classification,
  // whose name no longer matches any device: the system default is opened.
  logging::Capture capture;
  FakeDevice usb = make_device("Mic A", InterfaceKind::Usb);
  usb.unique_id = "k1";
  host.add_device(usb);
  host.add_device(make_device("Other"));
  host.set_default_input("Other");
  EXPECT_EQ(auto_choice(), "Mic A");
  host.remove_device("Mic A");
  FakeDevice renamed = make_device("Mic B", InterfaceKind::Usb);
  renamed.unique_id = "k1";
  host.add_device(renamed);
  EXPECT_EQ(auto_choice(), "Other");
  EXPECT_TRUE(capture.contains("[AutoSelect] Best device not found in current devices, falling back to system default"));
}

}  // namespace
