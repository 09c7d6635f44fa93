#pragma once
// The two chat moments the activity triggers do not see: a message sent
// with Return, and a dictation or assistant reply this program pasted. Each
// takes the focus at that moment and, 700 ms later, queues a capture request
// that the observer serves in its next pass.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "config/focus_info.hpp"
#include "rt/runtime.hpp"

namespace total_recall::send_detection {

inline constexpr std::chrono::milliseconds kCaptureDelay{700};

struct SendEnv {
  std::function<std::optional<config::FocusInfo>()> live_focus;
  std::function<std::optional<config::FocusInfo>()> hotkey_focus;
  std::function<Result<std::filesystem::path>()> config_dir;
  // Where the detection runs and the capture waits its 700 ms, on the
  // runtime's clock; without one both happen at once on the caller.
  rt::Runtime* runtime = nullptr;
};

// From the key tap's callback (Return without modifiers, no candidate
// window): posts the detection to the runtime and returns at once.
void notify_enter_send_key_down(const SendEnv& env);
// The detection: the live focus, else the one taken at the last hotkey press.
void detect_enter_send(const SendEnv& env);
void spawn_enter_send_capture(const SendEnv& env, config::FocusInfo focus);

}  // namespace total_recall::send_detection

namespace total_recall {

// After a successful paste: "voice_input_paste" or "voice_assistant_paste";
// any other kind is ignored.
void spawn_paste_capture_event(const send_detection::SendEnv& env, std::optional<config::FocusInfo> focus,
                               std::string_view kind);

}  // namespace total_recall
