// The key tap's grab planner and modifier state, without an X server: the
// planner asks a fake server, which holds the grabs, places the chords and
// refuses what "another program" holds.
#include "platform/linux/x11_key_tap_state.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using platform::KeyChord;
using platform::KeyEventType;
using platform::x11::KeyCombo;
using platform::x11::KeyCombos;
using platform::x11::KeyGrabPlanner;
using platform::x11::ModifierMasks;
using platform::x11::ModifierState;
namespace flags = platform::key_flags;

constexpr KeyChord kA{0, flags::kCommand};
constexpr KeyChord kB{11, flags::kCommand};
constexpr KeyChord kMissing{122, 0};  // on no key of the fake keyboard

// Caps Lock and Num Lock as a usual keyboard has them (Lock and Mod2).
constexpr ModifierMasks kMasks{.shift = 1, .control = 4, .alt = 8, .super = 64, .num_lock = 16, .caps_lock = 2};

KeyCombos at(unsigned code) { return platform::x11::lock_variants(code, kMasks.super, kMasks); }

class FakeServer final : public platform::x11::KeyGrabber {
 public:
  std::map<KeyChord, KeyCombos> layout{{kA, at(38)}, {kB, at(56)}};
  KeyCombos elsewhere;  // held by another program
  KeyCombos grabs;      // held by us
  std::vector<std::pair<KeyCombos, KeyCombos>> calls;

  KeyCombos combos_of(const KeyChord& chord) const override {
    auto it = layout.find(chord);
    return it == layout.end() ? KeyCombos{} : it->second;
  }
  bool regrab(const KeyCombos& take, const KeyCombos& give_back) override {
    calls.emplace_back(take, give_back);
    bool taken = true;
    for (const auto& c : take) taken = taken && !elsewhere.contains(c);
    if (taken) grabs.insert(take.begin(), take.end());
    for (const auto& c : give_back) {
      if (!take.contains(c) || !taken) grabs.erase(c);
    }
    return taken;
  }
  bool take_ahead(const KeyCombos& take) override {
    ahead.push_back(take);
    return regrab(take, {});
  }
  std::vector<KeyCombos> ahead;  // the takes asked for ahead of need
};

struct Fixture {
  FakeServer server;
  KeyGrabPlanner planner{server};
  std::vector<KeyChord> reported;
  void sync(std::vector<KeyChord> wanted) {
    planner.sync(wanted, [&](const KeyChord& c) { reported.push_back(c); });
  }
};

KeyCombos combos(std::initializer_list<KeyCombos> parts) {
  KeyCombos out;
  for (const auto& p : parts) out.insert(p.begin(), p.end());
  return out;
}

TEST(KeyGrabPlanner, LockVariantsCoverCapsAndNumLockOrCollapseWhereTheKeyboardHasNone) {
  EXPECT_EQ(at(38), (KeyCombos{{38, 64}, {38, 66}, {38, 80}, {38, 82}}));
  EXPECT_EQ(platform::x11::lock_variants(38, 5, ModifierMasks{}), (KeyCombos{{38, 5}}));
  EXPECT_EQ(platform::x11::lock_variants(38, 0, ModifierMasks{.num_lock = 16}), (KeyCombos{{38, 0}, {38, 16}}));
}

TEST(KeyGrabPlanner, HoldsExactlyTheGrabsThePlanCanHave) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> steps;
    KeyCombos grabs;
    std::vector<KeyChord> reported;
  };
  const Case cases[] = {
      {"a wanted chord holds every lock variant", [](Fixture& f) { f.sync({kA}); }, at(38), {}},
      {"a chord that leaves the plan is let go",
       [](Fixture& f) {
         f.sync({kA, kB});
         f.sync({kB});
       },
       at(56), {}},
      {"a chord this keyboard lacks is reported once",
       [](Fixture& f) {
         f.sync({kMissing, kA});
         f.sync({kMissing, kA});
       },
       at(38), {kMissing}},
      {"a chord another program holds in one variant is reported once and not half taken",
       [](Fixture& f) {
         f.server.elsewhere = {{38, 66}};
         f.sync({kA});
         f.sync({kA});
       },
       {}, {kA}},
      {"a refused chord is tried again after it left the plan and came back",
       [](Fixture& f) {
         f.server.elsewhere = {{38, 66}};
         f.sync({kA});
         f.sync({});
         f.server.elsewhere.clear();
         f.sync({kA});
       },
       at(38), {kA}},
      {"a refused chord still held elsewhere is reported again when it comes back",
       [](Fixture& f) {
         f.server.elsewhere = at(38);
         f.sync({kA});
         f.sync({});
         f.sync({kA});
       },
       {}, {kA, kA}},
      {"a moved chord follows the keyboard map",
       [](Fixture& f) {
         f.sync({kA, kB});
         f.server.layout[kA] = at(40);
         f.planner.follow_mapping();
       },
       combos({at(40), at(56)}), {}},
      {"a chord that moved onto a key held elsewhere is let go and reported on the next sync",
       [](Fixture& f) {
         f.sync({kA, kB});
         f.server.layout[kA] = at(40);
         f.server.elsewhere = at(40);
         f.planner.follow_mapping();
         f.sync({kA, kB});
       },
       at(56), {kA}},
      {"a chord the new map lacks is let go and reported on the next sync",
       [](Fixture& f) {
         f.sync({kA});
         f.server.layout.erase(kA);
         f.planner.follow_mapping();
         f.sync({kA});
       },
       {}, {kA}},
      {"a change of the map lets a refused chord be tried again",
       [](Fixture& f) {
         f.server.layout.erase(kA);
         f.sync({kA});
         f.server.layout[kA] = at(38);
         f.planner.follow_mapping();
         f.sync({kA});
       },
       at(38), {kA}},
      {"a take refused after the grabber counted it taken is reported once and not retried",
       [](Fixture& f) {
         f.sync({kA, kB});
         f.server.grabs = at(56);  // the server refused A's take
         f.planner.lost({*at(38).begin()}, [&](const KeyChord& c) { f.reported.push_back(c); });
         f.sync({kA, kB});
       },
       at(56), {kA}},
      {"a take lost while planned is tried again once it left the plan and came back",
       [](Fixture& f) {
         f.sync({kA});
         f.server.grabs.clear();  // the server refused it
         f.planner.lost(at(38), [&](const KeyChord& c) { f.reported.push_back(c); });
         f.sync({});
         f.sync({kA});
       },
       at(38), {kA}},
      {"release gives back everything",
       [](Fixture& f) {
         f.sync({kA, kB});
         f.planner.release_all();
       },
       {}, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    c.steps(f);
    EXPECT_EQ(f.server.grabs, c.grabs) << c.name;
    EXPECT_EQ(f.reported, c.reported) << c.name;
    KeyCombos planned;
    for (const auto& [chord, held] : f.planner.grabbed()) planned.insert(held.begin(), held.end());
    EXPECT_EQ(planned, f.server.grabs) << c.name << ": the planner knows what it holds";
  }
}

TEST(KeyGrabPlanner, AChordWantedAheadOfNeedIsTakenAheadOnceAndStaysTakenWhenNeeded) {
  Fixture f;
  KeyChord ahead = kA;
  ahead.ahead = true;
  f.sync({ahead, kB});
  EXPECT_EQ(f.server.ahead, std::vector<KeyCombos>{at(38)}) << "only the chord wanted ahead is taken ahead";
  f.server.calls.clear();
  f.server.ahead.clear();
  f.sync({kA, kB});
  EXPECT_TRUE(f.server.calls.empty()) << "wanted for need now, the same chord is not taken again";
  EXPECT_TRUE(f.server.ahead.empty());
  EXPECT_EQ(f.server.grabs, combos({at(38), at(56)}));
}

TEST(KeyGrabPlanner, AMovedChordIsTakenAtItsNewPlaceBeforeTheOldIsGivenBack) {
  Fixture f;
  f.sync({kA, kB});
  // Shift is added by the new map: the key stays, its modifiers change.
  f.server.layout[kA] = platform::x11::lock_variants(38, kMasks.super | kMasks.shift, kMasks);
  f.server.calls.clear();
  f.planner.follow_mapping();
  ASSERT_EQ(f.server.calls.size(), 1u) << "what did not move is not touched";
  EXPECT_EQ(f.server.calls[0].first, f.server.layout[kA]);
  EXPECT_EQ(f.server.calls[0].second, at(38)) << "one call: take the new place, then give back the old";
  f.server.calls.clear();
  f.planner.follow_mapping();
  EXPECT_TRUE(f.server.calls.empty()) << "a map change that moved nothing grabs nothing";
}

TEST(ModifierState, ReportsModifiersAsFlagChangesAndCarriesThemOnKeys) {
  constexpr unsigned kShiftL = 50, kShiftR = 62, kCaps = 66, kCtrl = 37, kKeyA = 38;
  struct Key {
    unsigned code;
    std::uint64_t flag;
    bool press;
    bool repeat;
    std::optional<KeyEventType> reported;
    std::uint64_t flags_after;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<unsigned, std::uint64_t>> down_at_start;
    bool caps_locked_at_start;
    std::vector<Key> keys;
  };
  const auto down = KeyEventType::KeyDown, up = KeyEventType::KeyUp, changed = KeyEventType::FlagsChanged;
  const Case cases[] = {
      {"a modifier goes down and up",
       {},
       false,
       {{kShiftL, flags::kShift, true, false, changed, flags::kShift},
        {kShiftL, flags::kShift, false, false, changed, 0}}},
      {"both Shift keys: releasing one keeps Shift",
       {},
       false,
       {{kShiftL, flags::kShift, true, false, changed, flags::kShift},
        {kShiftR, flags::kShift, true, false, changed, flags::kShift},
        {kShiftL, flags::kShift, false, false, changed, flags::kShift},
        {kShiftR, flags::kShift, false, false, changed, 0}}},
      {"Caps Lock turns on and off on its presses",
       {},
       false,
       {{kCaps, flags::kAlphaShift, true, false, changed, flags::kAlphaShift},
        {kCaps, flags::kAlphaShift, false, false, std::nullopt, flags::kAlphaShift},
        {kCaps, flags::kAlphaShift, true, false, changed, 0},
        {kCaps, flags::kAlphaShift, false, false, std::nullopt, 0}}},
      {"a modifier's auto-repeat is not reported",
       {},
       false,
       {{kCtrl, flags::kControl, true, false, changed, flags::kControl},
        {kCtrl, flags::kControl, true, true, std::nullopt, flags::kControl}}},
      {"an ordinary key carries the held modifiers, repeats included",
       {},
       false,
       {{kCtrl, flags::kControl, true, false, changed, flags::kControl},
        {kKeyA, 0, true, false, down, flags::kControl},
        {kKeyA, 0, true, true, down, flags::kControl},
        {kKeyA, 0, false, false, up, flags::kControl}}},
      {"the keys down at the start count; a Caps Lock key down counts by its lock",
       {{kShiftL, flags::kShift}, {kKeyA, 0}, {kCaps, flags::kAlphaShift}},
       false,
       {{kKeyA, 0, false, false, up, flags::kShift}, {kShiftL, flags::kShift, false, false, changed, 0}}},
      {"a lock on at the start",
       {},
       true,
       {{kKeyA, 0, true, false, down, flags::kAlphaShift},
        {kCaps, flags::kAlphaShift, true, false, changed, 0}}},
  };
  for (const auto& c : cases) {
    ModifierState state(c.down_at_start, c.caps_locked_at_start);
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      const Key& k = c.keys[i];
      EXPECT_EQ(state.on_key(k.code, k.flag, k.press, k.repeat), k.reported) << c.name << ", key " << i;
      EXPECT_EQ(state.flags(), k.flags_after) << c.name << ", key " << i;
    }
  }
}

}  // namespace
