#pragma once
// What an assistant request becomes while the program runs no voice
// assistant: nothing the user said is dropped. The recording and its
// recognised text are kept as an assistant record that failed, saying why; a
// card tells the user the same; the state returns to idle. Once the voice
// assistant runs in the program it takes the request through
// `AssistantRun::run_voice_assistant`, and this piece is no longer reached.
#include <string>
#include <string_view>

#include "post/post_context.hpp"

namespace post {

// The notification card of such a request.
inline constexpr std::string_view kAssistantUnavailableCard = "assistant-unavailable";

// Why the request did not run, as the record keeps it (the edition's language).
std::string_view assistant_unavailable_text();

// Keeps the request in the history and tells the user; runs on the caller's
// task (the card on a task of its own). Never fails: a record that cannot be
// written is logged.
void keep_request_without_assistant(const PostHandle& post, const VoiceAssistantRequest& request);

}  // namespace post
