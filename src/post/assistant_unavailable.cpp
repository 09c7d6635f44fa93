#include "post/assistant_unavailable.hpp"

#include "audio_format/audio_utils.hpp"
#include "base/edition.hpp"
#include "base/logging.hpp"
#include "history/transcription_records.hpp"
#include "post/record_finalizers.hpp"
#include "post/voice_assistant.hpp"
#include "recording/recording_events.hpp"
#include "recording/recording_helpers.hpp"

namespace post {

std::string_view assistant_unavailable_text() {
  return edition::text("AI 助手暂不可用：录音和识别出的文字已保存在历史记录中。",
                       "AI Draft is not available yet: the recording and its text are kept in the history.");
}

namespace {

// The processing record first, so that the audio is on disk before the
// record says why nothing ran.
void keep_record(const recording::RecordingApp& app, const VoiceAssistantRequest& request) {
  auto id = create_voice_assistant_pending_record(app, request);
  if (!id) return;
  recording::clear_current_voice_assistant_record_id(*app.session, *id);
  transcription_storage::VoiceAssistantResult result;
  // The words the user said stay the record's text: they are what a copy
  // from the history should give.
  result.text = request.transcript;
  result.status = std::string(transcription_storage::kStatusError);
  result.error_message = std::string(assistant_unavailable_text());
  auto updated =
      transcription_storage::update_voice_assistant_record_if_processing(*app.history, *id, std::move(result));
  if (!updated) {
    logging::error("[AI Chat] Failed to finalize voice assistant record {} as error: {}", *id,
                   updated.error());
    return;
  }
  if (*updated) post_detail::announce_record(app, recording_events::kTranscriptionUpdated, **updated);
}

}  // namespace

void keep_request_without_assistant(const PostHandle& post, const VoiceAssistantRequest& request) {
  const recording::RecordingApp& app = post->recording();
  logging::warn("[AI Chat] The voice assistant is not available in this build; the request is kept in the history");
  keep_record(app, request);
  if (recording::leave_for_idle(app, recording::IdleReason::Finished)) {
    recording::spawn_assistant_not_configured_notification(post->app, std::string(kAssistantUnavailableCard));
  }
}

}  // namespace post
