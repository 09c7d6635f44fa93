#include "config/hotkey_config.hpp"

#include <gtest/gtest.h>

#include "record_forms.hpp"

namespace {

using config::hotkey_config::HotkeyConfig;
using config::hotkey_config::PressAction;
using config::hotkey_config::UnifiedHotkeyMode;
namespace record = config::record;

// The hotkey keys live flattened in a larger object, as in config.json.
struct Holder {
  std::string other = "x";
  HotkeyConfig hotkeys;
};

const record::Record<Holder>& describe(record::Tag<Holder>) {
  return config::record::described<Holder>("Holder", [](auto& r) {
    r.field("other", &Holder::other).or_default();
    r.flatten(&Holder::hotkeys);
  });
}

const char* kAllNull =
    R"("recording_hotkey":null,"freemode_hotkey":null,"macos_recording_key":null,)"
    R"("windows_recording_key":null,"macos_freemode_key":null,"windows_freemode_key":null,)";

std::string written(const std::string& middle_and_tail) {
  return R"({"other":"x","hotkey":"Alt+Space",)" + std::string(kAllNull) + middle_and_tail + "}";
}

TEST(HotkeyConfig, ReadsTheTwelveKeysFromTheEnclosingObjectInEveryForm) {
  const std::string actions_null =
      R"("unified_hotkey_mode":null,"unified_hotkey":null,"short_press_action":null,)"
      R"("long_press_action":null,"esc_cancel_enabled":null)";
  struct Case {
    std::string json;
    std::string expected;
    std::string text_expected = "";
  };
  const Case cases[] = {
      {"{}", written(actions_null)},
      {R"({"hotkeyx":"A","Hotkey":"B"})", written(actions_null)},
      {R"({"hotkey":null})", "error: invalid type: null, expected a string"},
      {R"({"short_press_action":"None","long_press_action":null,"esc_cancel_enabled":false})",
       written(R"("unified_hotkey_mode":null,"unified_hotkey":null,"short_press_action":"None",)"
               R"("long_press_action":null,"esc_cancel_enabled":false)")},
      {R"({"long_press_action":"voiceassistant"})",
       "error: unknown variant `voiceassistant`, expected one of `VoiceInput`, `VoiceAssistant`, `None`"},
      {R"({"unified_hotkey_mode":"longpressrecord"})",
       "error: unknown variant `longpressrecord`, expected `ShortPressRecord` or `LongPressRecord`"},
      {R"({"long_press_action":{"VoiceAssistant":null}})",
       written(R"("unified_hotkey_mode":null,"unified_hotkey":null,"short_press_action":null,)"
               R"("long_press_action":"VoiceAssistant","esc_cancel_enabled":null)")},
      {R"({"long_press_action":{"VoiceAssistant":{}}})",
       written(R"("unified_hotkey_mode":null,"unified_hotkey":null,"short_press_action":null,)"
               R"("long_press_action":"VoiceAssistant","esc_cancel_enabled":null)")},
      {R"({"long_press_action":{"VoiceAssistant":1}})", "error: invalid type: integer `1`, expected unit"},
      {R"({"long_press_action":{}})", "error: invalid value: map, expected map with a single key"},
      {R"({"long_press_action":{"VoiceAssistant":null,"None":null}})",
       "error: invalid value: map, expected map with a single key"},
      {R"({"long_press_action":1})", "error: invalid type: integer `1`, expected string or map"},
      {R"({"unified_hotkey":{"keys":["RCmd"]}})",
       written(R"("unified_hotkey_mode":null,"unified_hotkey":{"keys":["RCmd"],"block_keys":true},)"
               R"("short_press_action":null,"long_press_action":null,"esc_cancel_enabled":null)")},
      {R"({"unified_hotkey":[["LCtrl","Space"],false]})",
       written(R"("unified_hotkey_mode":null,"unified_hotkey":{"keys":["LCtrl","Space"],"block_keys":false},)"
               R"("short_press_action":null,"long_press_action":null,"esc_cancel_enabled":null)")},
      {R"({"unified_hotkey":{"keys":[]}})",
       written(R"("unified_hotkey_mode":null,"unified_hotkey":{"keys":[],"block_keys":true},)"
               R"("short_press_action":null,"long_press_action":null,"esc_cancel_enabled":null)")},
      {R"({"unified_hotkey":{"block_keys":true}})", "error: missing field `keys`"},
      {R"({"unified_hotkey":[]})", "error: invalid length 0, expected struct HotkeyCombo with 2 elements"},
      {R"({"unified_hotkey":[["A"],true,1]})", "error: invalid length 3, expected 2 elements in sequence"},
      {R"({"recording_hotkey":{"keys":["rcmd"]}})",
       "error: unknown variant `rcmd`, expected one of `LCtrl`, `RCtrl`, `LShift`"},
      {R"({"esc_cancel_enabled":"false"})", "error: invalid type: string \"false\", expected a boolean"},
      {R"({"macos_recording_key":" Fn "})",
       R"({"other":"x","hotkey":"Alt+Space","recording_hotkey":null,"freemode_hotkey":null,)"
       R"("macos_recording_key":" Fn ","windows_recording_key":null,"macos_freemode_key":null,)"
       R"("windows_freemode_key":null,)" + actions_null + "}"},
  };
  for (const auto& c : cases) {
    if (c.expected.find("expected one of `LCtrl`") != std::string::npos) {
      auto r = record::from_value<Holder>(nlohmann::json::parse(c.json));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().rfind(c.expected.substr(7), 0), 0u) << r.error();
      EXPECT_NE(r.error().find("`Backslash`, `Backtick`"), std::string::npos);
      continue;
    }
    record_forms::expect_all_forms<Holder>(c.json, c.expected, c.text_expected);
  }
}

TEST(HotkeyConfig, FaultsInTheFlattenedKeysStandAtTheClosingBraceOfTheText) {
  auto dup = record::from_text<Holder>("{\"unified_hotkey\":null,\n\"unified_hotkey\":null\n}");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "duplicate field `unified_hotkey` at line 3 column 1");
  // An own key's fault is found before the flattened keys are looked at.
  auto own_first = record::from_text<Holder>(R"({"hotkey":null,"other":5})");
  ASSERT_FALSE(own_first);
  EXPECT_EQ(own_first.error(), "invalid type: integer `5`, expected a string at line 1 column 24");
}

TEST(HotkeyConfig, PressActionsFollowTheModeWhenAbsent) {
  HotkeyConfig c;
  c.unified_hotkey_mode = UnifiedHotkeyMode::LongPressRecord;
  EXPECT_EQ(c.short_action(), PressAction::VoiceAssistant);
  EXPECT_EQ(c.long_action(), PressAction::VoiceInput);
  c.short_press_action = PressAction::None;
  EXPECT_EQ(c.short_action(), PressAction::None);
  c.unified_hotkey_mode = UnifiedHotkeyMode::ShortPressRecord;
  EXPECT_EQ(c.long_action(), PressAction::VoiceAssistant);
}

TEST(HotkeyConfig, DefaultsOfANewConfigurationRoundTrip) {
  Holder h;
  h.hotkeys = HotkeyConfig::defaults();
  EXPECT_EQ(record::to_compact(h),
            written(R"("unified_hotkey_mode":"ShortPressRecord","unified_hotkey":{"keys":["RCmd"],)"
                    R"("block_keys":true},"short_press_action":"VoiceInput",)"
                    R"("long_press_action":"VoiceAssistant","esc_cancel_enabled":null)"));
  auto back = record::from_text<Holder>(record::to_pretty(h));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->hotkeys, HotkeyConfig::defaults());
}

}  // namespace
