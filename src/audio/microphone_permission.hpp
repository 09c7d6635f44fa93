#pragma once
// Asks for microphone access and hands the system's later answer to the
// waiting caller, exactly once.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/result.hpp"
#include "platform/microphone.hpp"
#include "rt/channel.hpp"
#include "rt/mutex.hpp"

namespace microphone_permission {

using AnswerChannel = rt::Channel<bool>;

// Shared between the waiting request and the completion handler; the handler
// takes the sender out, so a second call finds it empty.
struct SenderSlot {
  rt::Mutex mutex;
  std::shared_ptr<AnswerChannel> sender GUARDED_BY(mutex);
};

// The completion handler given to the system.
std::function<void(bool)> make_completion_handler(std::shared_ptr<SenderSlot> slot);

inline constexpr std::chrono::seconds kAnswerLimit{120};

// The "request_microphone_permission" command's work: true when access is
// granted. Denied or restricted access opens the privacy settings and answers
// false; an undecided user is asked and waited for at most `limit`.
Result<bool> request_permission(platform::MicrophoneAuthority& authority,
                                std::chrono::milliseconds limit = kAnswerLimit);

}  // namespace microphone_permission
