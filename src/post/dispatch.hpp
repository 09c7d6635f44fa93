#pragma once
// The one place where a recognition result turns into an effect. Both
// recognition paths hand every result to `handle_asr_event_with_bound_ai_duration`
// and wait for it: a partial text goes to the overlay; a final text is
// measured and routed (a voice input is corrected, normalised, inserted and
// recorded; an assistant request goes to the voice assistant); an empty or
// silent result and a recognition error close or write the recording's
// history record and return the state to idle unless a newer recording or an
// undo offer has taken over. Nothing is returned: every outcome is an effect
// on the state, the history, the windows or the focused text field.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "asr/recognition_session.hpp"
#include "post/post_context.hpp"

namespace post {

inline constexpr std::string_view kStatusChangeEvent = "status-change";
inline constexpr std::string_view kPartialTextEvent = "partial-text";
inline constexpr std::uint32_t kRecordingSampleRate = 48000;
// An empty voice input at least this long keeps its audio as an "empty" record.
inline constexpr std::uint64_t kProtectedEmptyRecordMs = 5000;

// The entry point. Runs to its end on the caller's task (the insertion's
// keystrokes on the blocking pool); never fails.
void handle_asr_event_with_bound_ai_duration(const PostHandle& post, const asr::AsrEvent& event,
                                             const Handoff& handoff);

// The batch path's form: no member-service values.
void handle_asr_event(const PostHandle& post, const asr::AsrEvent& event, rt::TimePoint processing_start,
                      std::span<const std::int16_t> samples, std::string trigger_source, std::stop_token stop = {});

// The values of a final text before routing.
Measured measure_final_text(const PostApp& post, std::string_view text, const Handoff& handoff);

}  // namespace post
