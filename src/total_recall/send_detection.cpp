#include "total_recall/send_detection.hpp"

#include "base/logging.hpp"
#include "total_recall/observer.hpp"

namespace total_recall::send_detection {
namespace {

void delayed_capture(const SendEnv& env, CaptureTrigger trigger, std::optional<config::FocusInfo> focus) {
  auto capture = [config_dir = env.config_dir, trigger, focus = std::move(focus)]() mutable {
    observer::spawn_capture_event_if_enabled(trigger, std::move(focus), config_dir);
  };
  if (env.runtime) {
    env.runtime->post_after("tr-delayed-cap", kCaptureDelay, std::move(capture));
  } else {
    capture();
  }
}

}  // namespace

void notify_enter_send_key_down(const SendEnv& env) {
  if (env.runtime) {
    env.runtime->post("tr-enter-send", [env] { detect_enter_send(env); });
  } else {
    detect_enter_send(env);
  }
}

void detect_enter_send(const SendEnv& env) {
  std::optional<config::FocusInfo> focus = env.live_focus ? env.live_focus() : std::nullopt;
  if (!focus && env.hotkey_focus) focus = env.hotkey_focus();
  if (!focus) {
    logging::warn("[TotalRecall] skipped Enter send detection: no focus info");
    return;
  }
  spawn_enter_send_capture(env, std::move(*focus));
}

void spawn_enter_send_capture(const SendEnv& env, config::FocusInfo focus) {
  delayed_capture(env, CaptureTrigger::EnterSend, std::move(focus));
}

}  // namespace total_recall::send_detection

namespace total_recall {

void spawn_paste_capture_event(const send_detection::SendEnv& env, std::optional<config::FocusInfo> focus,
                               std::string_view kind) {
  CaptureTrigger trigger;
  if (kind == trigger_json(CaptureTrigger::VoiceInputPaste)) {
    trigger = CaptureTrigger::VoiceInputPaste;
  } else if (kind == trigger_json(CaptureTrigger::VoiceAssistantPaste)) {
    trigger = CaptureTrigger::VoiceAssistantPaste;
  } else {
    return;
  }
  send_detection::delayed_capture(env, trigger, std::move(focus));
}

}  // namespace total_recall
