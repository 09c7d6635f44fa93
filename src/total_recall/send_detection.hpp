#pragma once
// The two chat moments the activity triggers do not see: a message sent
// with Return, and a dictation or assistant reply this program pasted. Each
// takes the focus at that moment and, 700 ms later, queues a capture request
// that the observer serves in its next pass.
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "config/focus_info.hpp"
#include "platform/focus.hpp"
#include "platform/window_list.hpp"
#include "rt/runtime.hpp"
#include "total_recall/capture_trigger.hpp"
#include "total_recall/observer.hpp"

namespace total_recall::send_detection {

inline constexpr std::chrono::milliseconds kCaptureDelay{700};

// Send detection in the running program: its jobs run on `runtime` (the
// delay on the runtime's clock). The program owns one, always by a shared
// pointer (a job keeps it). Thread-safe.
class SendDetection : public std::enable_shared_from_this<SendDetection> {
 public:
  // `focus` is the frontmost window (none: only the hotkey's focus is
  // known); `windows` tells whether an input method shows its candidate
  // list (none: never). The runtime outlives it.
  SendDetection(std::shared_ptr<const observer::ObserverHost> host, std::shared_ptr<observer::Inbox> inbox,
                std::shared_ptr<platform::FocusProvider> focus, std::shared_ptr<platform::WindowList> windows,
                rt::Runtime& runtime);

  // From the key tap's callback (Return without modifiers): posts the
  // detection and returns at once. A Return that commits an input method's
  // candidate sends nothing.
  void notify_enter_send_key_down();
  // The live focus, else the one taken at the last hotkey press.
  void detect_enter_send();
  void spawn_enter_send_capture(config::FocusInfo focus);
  // After a successful paste: "voice_input_paste" or "voice_assistant_paste";
  // any other kind is ignored.
  void spawn_paste_capture_event(std::optional<config::FocusInfo> focus, std::string_view kind);

 private:
  void delayed_capture(CaptureTrigger trigger, std::optional<config::FocusInfo> focus);

  std::shared_ptr<const observer::ObserverHost> host_;
  std::shared_ptr<observer::Inbox> inbox_;
  std::shared_ptr<platform::FocusProvider> focus_;
  std::shared_ptr<platform::WindowList> windows_;
  rt::Runtime& runtime_;
};

}  // namespace total_recall::send_detection
