#include "config/store/hotkey_migration.hpp"

#include <gtest/gtest.h>

#include "base/logging.hpp"

namespace {

using config::hotkey_config::HotkeyConfig;
using config::hotkey_config::PressAction;
using config::hotkey_config::UnifiedHotkeyMode;
using hotkey::HotkeyCombo;
using K = hotkey::KeySpec;

HotkeyConfig empty_record() { return HotkeyConfig{}; }

int count(const logging::Capture& capture, const std::string& line) {
  int n = 0;
  for (const auto& m : capture.messages()) n += m == line;
  return n;
}

TEST(HotkeyComboRules, ValidateRefusesUnusableCombinations) {
  const std::pair<std::vector<K>, const char*> cases[] = {
      {{K::F5}, nullptr},
      {{K::Fn}, nullptr},
      {{K::A, K::Space}, nullptr},
      {{K::LShift, K::Escape}, nullptr},
      {{K::CapsLock, K::LShift}, nullptr},
      {{K::LCmd, K::RShift, K::Num6}, nullptr},
      {{K::LCtrl, K::C}, nullptr},
      {{}, "Hotkey cannot be empty"},
      {{K::A, K::B, K::C, K::D}, "Hotkey supports up to 3 keys"},
      {{K::Num1}, "Hotkey must include at least one modifier key (Ctrl/Shift/Alt/Win) or non-alphanumeric key "
                  "(e.g., function keys, symbol keys)"},
      {{K::Escape}, "Escape alone is reserved for cancelling the running Agent"},
      {{K::LCtrl, K::RControl}, "Cannot use both left and right versions of the same modifier (e.g., Left Ctrl + "
                                "Right Ctrl)"},
      {{K::LCmd, K::LCmd}, "Cannot use both left and right versions of the same modifier (e.g., Left Ctrl + Right "
                           "Ctrl)"},
      {{K::Fn, K::F11}, "Fn+F11 is a macOS system reserved shortcut"},
      {{K::LShift, K::LCmd, K::Num3}, "Shift+Cmd+3 is a macOS system reserved shortcut"},
      {{K::Space, K::LCmd}, "Space+Cmd is a macOS system reserved shortcut"},
      {{K::LCmd, K::Delete}, "Cmd+Delete is a macOS system reserved shortcut"},
  };
  for (const auto& [keys, error] : cases) {
    auto r = HotkeyCombo{keys, true}.validate();
    if (error == nullptr) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r) << error;
      EXPECT_EQ(r.error(), error);
    }
  }
}

TEST(HotkeyComboRules, LegacyMacosNames) {
  logging::Capture capture;
  EXPECT_EQ(HotkeyCombo::from_legacy_macos(" Option "), (HotkeyCombo{{K::LOption}, true}));
  EXPECT_EQ(HotkeyCombo::from_legacy_macos("Control"), (HotkeyCombo{{K::LControl}, true}));
  EXPECT_EQ(HotkeyCombo::from_legacy_macos("Command"), (HotkeyCombo{{K::LCmd}, true}));
  EXPECT_EQ(HotkeyCombo::from_legacy_macos("option"), (HotkeyCombo{{K::Fn}, false}));
  EXPECT_TRUE(capture.contains("Unknown legacy macOS hotkey: option, defaulting to Fn"));
}

TEST(HotkeyMigration, EmptyRecordBecomesTheUnifiedDefault) {
  logging::Capture capture;
  HotkeyConfig r = config::hotkey_config::merge_with_defaults(empty_record());
  EXPECT_EQ(r, HotkeyConfig::defaults());
  EXPECT_EQ(count(capture, "[Config Migration v4->v5] Migrating short_press_action from unified_hotkey_mode: VoiceInput"), 1);
  EXPECT_EQ(count(capture, "[Config Migration v4->v5] Migrating long_press_action from unified_hotkey_mode: VoiceAssistant"), 1);
}

TEST(HotkeyMigration, SingleFreemodeKeyBecomesTheUnifiedHotkey) {
  HotkeyConfig s = empty_record();
  s.macos_freemode_key = "Option";
  EXPECT_TRUE(config::hotkey_config::is_single_hotkey_layout(s));
  logging::Capture capture;
  HotkeyConfig r = config::hotkey_config::merge_with_defaults(s);
  EXPECT_EQ(r.unified_hotkey_mode, UnifiedHotkeyMode::ShortPressRecord);
  EXPECT_EQ(r.freemode_hotkey, (HotkeyCombo{{K::LOption}, true}));
  EXPECT_EQ(r.unified_hotkey, (HotkeyCombo{{K::LOption}, true}));
  EXPECT_EQ(r.macos_freemode_key, "Option");
  // The single-hotkey test inside the merge reuses the derived combination.
  EXPECT_EQ(count(capture, "[Config Migration] Migrating macOS freemode key: Option"), 1);

  s.macos_recording_key = "Control";
  EXPECT_FALSE(config::hotkey_config::is_single_hotkey_layout(s));
}

TEST(HotkeyMigration, LegacyDualLayoutKeepsItsModeAndResolvesConflicts) {
  HotkeyConfig s = empty_record();
  s.macos_recording_key = "Option";
  s.macos_freemode_key = "Option";
  logging::Capture capture;
  HotkeyConfig r = config::hotkey_config::merge_with_defaults(s);
  EXPECT_FALSE(r.unified_hotkey_mode);
  EXPECT_FALSE(r.short_press_action);
  EXPECT_EQ(r.recording_hotkey, (HotkeyCombo{{K::LOption}, true}));
  EXPECT_EQ(r.macos_freemode_key, "Fn");
  EXPECT_TRUE(capture.contains("[Hotkey Conflict] Special case: current key is Option, returning Fn"));
  EXPECT_FALSE(capture.contains("Found alternative macOS key"));
  EXPECT_TRUE(capture.contains("[Hotkey Conflict] Startup conflict detection completed, conflicts auto-corrected"));

  HotkeyConfig w = empty_record();
  w.recording_hotkey = HotkeyCombo{{K::F5}, true};
  w.windows_recording_key = "caps_lock";
  w.windows_freemode_key = "CapsLock";
  HotkeyConfig rw = config::hotkey_config::merge_with_defaults(w);
  EXPECT_EQ(rw.windows_recording_key, "CapsLock");
  EXPECT_EQ(rw.windows_freemode_key, "RightAlt");
  w.windows_freemode_key = "capslock";  // not normalised, so no clash
  EXPECT_EQ(config::hotkey_config::merge_with_defaults(w).windows_freemode_key, "capslock");
}

TEST(HotkeyMigration, ModeDecidesMissingActionsAndEmptyCombinationsSurvive) {
  HotkeyConfig s = empty_record();
  s.unified_hotkey_mode = UnifiedHotkeyMode::LongPressRecord;
  s.unified_hotkey = HotkeyCombo{{}, true};
  s.recording_hotkey = HotkeyCombo{{}, true};
  HotkeyConfig r = config::hotkey_config::merge_with_defaults(s);
  EXPECT_EQ(r.short_press_action, PressAction::VoiceAssistant);
  EXPECT_EQ(r.long_press_action, PressAction::VoiceInput);
  EXPECT_EQ(r.unified_hotkey, (HotkeyCombo{{}, true}));
  EXPECT_FALSE(r.recording_hotkey);
  ASSERT_FALSE(config::hotkey_config::validate(r));
  EXPECT_EQ(config::hotkey_config::validate(r).error(), "Hotkey cannot be empty");
  config::hotkey_config::repair_missing_keyboard_hotkey_from_defaults(r);
  EXPECT_EQ(r.unified_hotkey, HotkeyConfig::defaults().unified_hotkey);
  EXPECT_EQ(r.short_press_action, PressAction::VoiceAssistant);  // present actions stay
}

TEST(HotkeyMigration, DualLayoutValidationAndCarryOver) {
  HotkeyConfig d = empty_record();
  d.recording_hotkey = HotkeyCombo{{K::F5}, true};
  d.freemode_hotkey = HotkeyCombo{{K::F5}, false};
  EXPECT_EQ(config::hotkey_config::validate(d).error(), "按着说快捷键和自由说快捷键不能相同");
  d.recording_hotkey = HotkeyCombo{{K::LShift, K::F6}, true};
  d.freemode_hotkey = HotkeyCombo{{K::F6, K::LShift}, true};
  EXPECT_TRUE(config::hotkey_config::validate(d));
  HotkeyConfig u = HotkeyConfig::defaults();
  u.unified_hotkey.reset();
  EXPECT_EQ(config::hotkey_config::validate(u).error(), "统一快捷键未设置");

  HotkeyConfig target = HotkeyConfig::defaults();
  target.hotkey = "Ctrl+Space";
  config::hotkey_config::preserve_keyboard_hotkey_from(target, d);
  EXPECT_FALSE(target.unified_hotkey_mode);
  EXPECT_EQ(target.recording_hotkey, d.recording_hotkey);
  EXPECT_EQ(target.hotkey, "Ctrl+Space");
}

}  // namespace
