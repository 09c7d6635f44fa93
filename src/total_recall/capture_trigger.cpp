#include "total_recall/capture_trigger.hpp"

#include <array>

#include <fmt/core.h>

#include "base/unicode_text.hpp"

namespace total_recall {
namespace {

struct TriggerRow {
  CaptureTrigger trigger;
  std::string_view json;
  std::string_view display;
  std::string_view role;
  bool draft;
  std::optional<double> threshold;
};

constexpr std::array<TriggerRow, kCaptureTriggerCount> kTriggers{{
    {CaptureTrigger::AppSwitch, "app_switch", "AppSwitch", "anchor", false, std::nullopt},
    {CaptureTrigger::WindowFocus, "window_focus", "WindowFocus", "anchor", false, std::nullopt},
    {CaptureTrigger::Click, "click", "Click", "interaction", false, 0.015},
    {CaptureTrigger::TypingPause, "typing_pause", "TypingPause", "interaction", true, 0.015},
    {CaptureTrigger::ScrollStop, "scroll_stop", "ScrollStop", "interaction", false, 0.015},
    {CaptureTrigger::EnterSend, "enter_send", "EnterSend", "post_send", false, 0.001},
    {CaptureTrigger::VoiceInputPaste, "voice_input_paste", "VoiceInputPaste", "voice_output", true, std::nullopt},
    {CaptureTrigger::VoiceAssistantPaste, "voice_assistant_paste", "VoiceAssistantPaste", "voice_output", true,
     std::nullopt},
    {CaptureTrigger::VisualChange, "visual_change", "VisualChange", "visual_fallback", false, 0.03},
    {CaptureTrigger::Idle, "idle", "Idle", "idle_context", false, 0.03},
    {CaptureTrigger::Manual, "manual", "Manual", "anchor", false, std::nullopt},
}};

const TriggerRow& row(CaptureTrigger t) { return kTriggers[static_cast<std::size_t>(t)]; }

constexpr std::array<std::string_view, 14> kSkipReasons{
    "disabled",      "non_target_app", "focus_unavailable", "duplicate_frame",   "low_diff",
    "mostly_black",  "tiny_frame",     "transient_overlay", "screenshot_failed", "config_dir_failed",
    "encode_failed", "write_failed",   "timeline_failed",   "queue_busy"};

}  // namespace

const config::record::Enum<CaptureTrigger>& describe(config::record::Tag<CaptureTrigger>) {
  static const config::record::Enum<CaptureTrigger> e = [] {
    config::record::Enum<CaptureTrigger> out;
    for (const auto& r : kTriggers) out.names.emplace_back(r.trigger, std::string(r.json));
    return out;
  }();
  return e;
}

std::string_view trigger_json(CaptureTrigger trigger) { return row(trigger).json; }

std::optional<CaptureTrigger> trigger_from_json(std::string_view text) {
  for (const auto& r : kTriggers) {
    if (r.json == text) return r.trigger;
  }
  return std::nullopt;
}

std::string_view display_name(CaptureTrigger trigger) { return row(trigger).display; }
bool draft_related(CaptureTrigger trigger) { return row(trigger).draft; }
std::optional<double> trigger_threshold(CaptureTrigger trigger) { return row(trigger).threshold; }

std::string_view skip_reason_text(SkipReason reason) { return kSkipReasons[static_cast<std::size_t>(reason)]; }

std::optional<SkipReason> skip_reason_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kSkipReasons.size(); ++i) {
    if (kSkipReasons[i] == text) return static_cast<SkipReason>(i);
  }
  return std::nullopt;
}

}  // namespace total_recall

namespace total_recall::observer {

std::string_view capture_role(CaptureTrigger trigger) { return row(trigger).role; }

std::string conversation_key(const config::FocusInfo& focus) {
  const std::string& app = focus.app_bundle_id ? *focus.app_bundle_id : focus.app_name;
  const bool titled = focus.window_title && !unicode_text::trim(*focus.window_title).empty();
  return fmt::format("{}:{}", app, titled ? *focus.window_title : std::string("wechat-window"));
}

std::string frame_comparison_key(const config::FocusInfo& focus) { return conversation_key(focus); }

}  // namespace total_recall::observer
