#include "total_recall/send_detection.hpp"

#include "base/logging.hpp"
#include "platform/candidate_window.hpp"

namespace total_recall::send_detection {

SendDetection::SendDetection(std::shared_ptr<const observer::ObserverHost> host,
                             std::shared_ptr<observer::Inbox> inbox, std::shared_ptr<platform::FocusProvider> focus,
                             std::shared_ptr<platform::WindowList> windows, rt::Runtime& runtime)
    : host_(std::move(host)),
      inbox_(std::move(inbox)),
      focus_(std::move(focus)),
      windows_(std::move(windows)),
      runtime_(runtime) {}

void SendDetection::delayed_capture(CaptureTrigger trigger, std::optional<config::FocusInfo> focus) {
  runtime_.post_after("tr-delayed-cap", kCaptureDelay,
                      [self = shared_from_this(), trigger, focus = std::move(focus)]() mutable {
                        self->inbox_->request_capture(trigger, std::move(focus), *self->host_);
                      });
}

void SendDetection::notify_enter_send_key_down() {
  // Off the tap's thread, which must never wait: the candidate-list check
  // asks the window list, the focus the desktop.
  runtime_.post("tr-enter-send", [self = shared_from_this()] {
    if (self->windows_ && platform::candidate_window::input_method_candidate_window_visible(*self->windows_)) return;
    self->detect_enter_send();
  });
}

void SendDetection::detect_enter_send() {
  std::optional<config::FocusInfo> focus;
  if (focus_) {
    if (auto live = focus_->frontmost_focus()) focus = std::move(*live);
  }
  if (!focus) focus = host_->hotkey_focus();
  if (!focus) {
    logging::warn("[TotalRecall] skipped Enter send detection: no focus info");
    return;
  }
  spawn_enter_send_capture(std::move(*focus));
}

void SendDetection::spawn_enter_send_capture(config::FocusInfo focus) {
  delayed_capture(CaptureTrigger::EnterSend, std::move(focus));
}

void SendDetection::spawn_paste_capture_event(std::optional<config::FocusInfo> focus, std::string_view kind) {
  CaptureTrigger trigger;
  if (kind == trigger_json(CaptureTrigger::VoiceInputPaste)) {
    trigger = CaptureTrigger::VoiceInputPaste;
  } else if (kind == trigger_json(CaptureTrigger::VoiceAssistantPaste)) {
    trigger = CaptureTrigger::VoiceAssistantPaste;
  } else {
    return;
  }
  delayed_capture(trigger, std::move(focus));
}

}  // namespace total_recall::send_detection
