#pragma once
// The vocabulary every part of the screen-activity record shares: why a
// capture was taken (`CaptureTrigger`, with its JSON form, display name,
// role, draft flag and change threshold), why one was not stored
// (`SkipReason`), and the key of the conversation a focused window shows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/focus_info.hpp"
#include "config/record.hpp"

namespace total_recall {

// The numeric values are stored nowhere; the JSON form is.
enum class CaptureTrigger : std::uint8_t {
  AppSwitch,
  WindowFocus,
  Click,
  TypingPause,
  ScrollStop,
  EnterSend,
  VoiceInputPaste,
  VoiceAssistantPaste,
  VisualChange,
  Idle,
  Manual,
};
inline constexpr int kCaptureTriggerCount = 11;

// "typing_pause" and the like; read back exactly.
const config::record::Enum<CaptureTrigger>& describe(config::record::Tag<CaptureTrigger>);
std::string_view trigger_json(CaptureTrigger trigger);
std::optional<CaptureTrigger> trigger_from_json(std::string_view text);
// The variant name ("TypingPause"), for log lines and the assistant's context.
std::string_view display_name(CaptureTrigger trigger);
bool draft_related(CaptureTrigger trigger);
// The smallest difference that makes a frame worth keeping; none for
// triggers whose frames are kept whatever they show.
std::optional<double> trigger_threshold(CaptureTrigger trigger);
// The threshold the comparer is run with when the trigger has none.
inline constexpr double kDefaultCompareThreshold = 0.03;

enum class SkipReason : std::uint8_t {
  Disabled,
  NonTargetApp,
  FocusUnavailable,
  DuplicateFrame,
  LowDiff,
  MostlyBlack,
  TinyFrame,
  TransientOverlay,
  ScreenshotFailed,
  ConfigDirFailed,
  EncodeFailed,
  WriteFailed,
  TimelineFailed,
  QueueBusy,
};
std::string_view skip_reason_text(SkipReason reason);
std::optional<SkipReason> skip_reason_from_text(std::string_view text);

}  // namespace total_recall

namespace total_recall::observer {

// "anchor", "interaction", "post_send", "voice_output", "visual_fallback", "idle_context".
std::string_view capture_role(CaptureTrigger trigger);
// "{app}:{title}": the bundle id when present (even empty), else the app
// name; the title unless blank, else "wechat-window", so untitled windows of
// one application share one key.
std::string conversation_key(const config::FocusInfo& focus);
std::string frame_comparison_key(const config::FocusInfo& focus);

}  // namespace total_recall::observer
