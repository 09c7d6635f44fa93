#include "config/mouse_trigger_config.hpp"

#include <gtest/gtest.h>

#include "record_forms.hpp"

namespace {

using config::mouse_trigger_config::MouseButton;
using config::mouse_trigger_config::MouseTriggerConfig;
namespace record = config::record;

TEST(MouseTriggerConfig, ReadsObjectAndArrayFormsAlikeAndNeverWritesEnabled) {
  const std::string kButtons = "expected one of `left`, `right`, `middle`, `button4`, `button5`";
  struct Case {
    std::string json;
    std::string expected;
    std::string text_expected = "";
  };
  const Case cases[] = {
      {"{}", R"({"recording_button":null,"freemode_button":null})"},
      {R"({"enabled":true})", R"({"recording_button":null,"freemode_button":null})"},
      {R"({"recording_button":"middle","freemode_button":"button4","other":[1]})",
       R"({"recording_button":"middle","freemode_button":"button4"})"},
      {R"({"recording_button":{"middle":null}})", R"({"recording_button":"middle","freemode_button":null})"},
      {R"({"recording_button":"Middle"})", "error: unknown variant `Middle`, " + kButtons},
      // Text: the reader wants a string or an object there and says so.
      {R"({"recording_button":5})", "error: invalid type: integer `5`, expected string or map",
       "error: expected value"},
      {R"({"recording_button":true})", "error: invalid type: boolean `true`, expected string or map",
       "error: expected value"},
      {R"({"recording_button":[]})", "error: invalid type: sequence, expected string or map",
       "error: expected value"},
      {R"({"recording_button":{"middle":1}})", "error: invalid type: integer `1`, expected unit"},
      {R"({"recording_button":{"middle":null,"left":null}})",
       "error: invalid value: map, expected map with a single key", "error: expected value"},
      {R"({"recording_button":{}})", "error: invalid value: map, expected map with a single key",
       "error: expected value"},
      {R"({"enabled":"yes"})", "error: invalid type: string \"yes\", expected a boolean"},
      {R"({"recording_button":"left","recording_button":"left"})",
       R"({"recording_button":"left","freemode_button":null})",
       "error: duplicate field `recording_button`"},
      {R"([true,"left",null])", R"({"recording_button":"left","freemode_button":null})"},
      {R"([null,"left","right"])", R"({"recording_button":"left","freemode_button":"right"})"},
      {R"([true,"left"])", "error: invalid length 2, expected struct MouseTriggerConfig with 3 elements"},
      {R"([true])", "error: invalid length 1, expected struct MouseTriggerConfig with 3 elements"},
      {R"([])", "error: invalid length 1, expected struct MouseTriggerConfig with 3 elements"},
      {R"(["left","right"])", "error: invalid type: string \"left\", expected a boolean"},
      {R"([null,"left","right",null])", "error: invalid length 4, expected fewer elements in array",
       "error: trailing characters"},
      {"null", "error: invalid type: null, expected struct MouseTriggerConfig"},
  };
  for (const auto& c : cases) {
    record_forms::expect_all_forms<MouseTriggerConfig>(c.json, c.expected, c.text_expected);
  }
}

TEST(MouseTriggerConfig, DisplayTextNamesThePresentButtons) {
  struct Case {
    MouseTriggerConfig config;
    const char* display;
  };
  const Case cases[] = {
      {{}, "未配置鼠标按键"},
      {{true, std::nullopt, std::nullopt}, "未配置鼠标按键"},
      {MouseTriggerConfig::defaults(), "长按: Middle, 短按: Middle"},
      {{std::nullopt, MouseButton::Button4, std::nullopt}, "长按: Side1"},
      {{std::nullopt, std::nullopt, MouseButton::Right}, "短按: Right"},
      {{std::nullopt, MouseButton::Left, MouseButton::Button5}, "长按: Left, 短按: Side2"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.config.format_display(), c.display);
  EXPECT_EQ((MouseTriggerConfig{true, MouseButton::Middle, std::nullopt}).debug_text(),
            "MouseTriggerConfig { legacy_enabled: Some(true), recording_button: Some(Middle), "
            "freemode_button: None }");
}

}  // namespace
