#include "audio/microphone_permission.hpp"

#include "base/logging.hpp"

namespace microphone_permission {

namespace {

// Lives as long as any copy of the handler. A system that drops the handler
// without calling it closes the channel, which the waiter reads as "not granted".
struct HandlerState {
  std::shared_ptr<SenderSlot> slot;
  HandlerState() = default;
  HandlerState(const HandlerState&) = delete;
  HandlerState& operator=(const HandlerState&) = delete;
  ~HandlerState() {
    if (!slot) return;
    rt::MutexLock lock(slot->mutex);
    if (slot->sender) slot->sender->close();
    slot->sender.reset();
  }
};

}  // namespace

std::function<void(bool)> make_completion_handler(std::shared_ptr<SenderSlot> slot) {
  auto state = std::make_shared<HandlerState>();
  state->slot = std::move(slot);
  return [state](bool granted) noexcept {
    rt::MutexLock lock(state->slot->mutex);
    auto sender = std::move(state->slot->sender);
    state->slot->sender.reset();
    // A requester that gave up has closed the channel: the send fails quietly.
    if (sender) (void)sender->try_send(granted);
  };
}

Result<bool> request_permission(platform::MicrophoneAuthority& authority, std::chrono::milliseconds limit) {
  using platform::MicrophoneAuthorization;
  switch (authority.status()) {
    case MicrophoneAuthorization::Authorized:
      return true;
    case MicrophoneAuthorization::Denied:
    case MicrophoneAuthorization::Restricted:
      authority.open_privacy_settings();
      return false;
    case MicrophoneAuthorization::NotDetermined:
      break;
  }
  auto channel = std::make_shared<AnswerChannel>();
  auto slot = std::make_shared<SenderSlot>();
  {
    // Nobody else has the slot yet; its sender is still only touched locked.
    rt::MutexLock lock(slot->mutex);
    slot->sender = channel;
  }
  authority.request_access(make_completion_handler(slot));
  // The user may never answer the system's dialog; do not wait for ever.
  auto answer = channel->recv_for(limit);
  channel->close();
  if (answer) return *answer;
  if (answer.error() == rt::RecvError::Timeout) {
    logging::warn("[Audio] Microphone permission request timed out");
    return fail("Timed out waiting for the microphone permission answer");
  }
  return false;
}

}  // namespace microphone_permission
