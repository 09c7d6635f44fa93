#include "post/record_finalizers.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "audio_format/audio_utils.hpp"
#include "base/fs_util.hpp"
#include "base/logging.hpp"
#include "config/record.hpp"
#include "config/store/asr_accessors.hpp"
#include "history/transcription_records.hpp"
#include "history/transcription_store.hpp"
#include "platform/shell.hpp"
#include "recording/recording_gateway.hpp"

using config::current_asr_provider_and_model;
using recording::RecordingApp;
using recording::VoiceInputUndoSnapshot;

namespace post_detail {

void announce_record(const RecordingApp& app, std::string_view event, const config::TranscriptionRecord& record,
                     Announce how) {
  if (!app.shell) return;
  if (how == Announce::OnlyWithMainWindow && !recording_detail::window_exists(app, "main")) return;
  (void)app.shell->emit(event, config::record::to_value(record));
}

}  // namespace post_detail

namespace post {

namespace {

using transcription_storage::VoiceInputResult;

// What a finaliser writes into a voice-input record: no correction data, the
// speech service's values only where given.
struct Closing {
  std::string_view status;
  std::string text;
  std::string error_message;
  std::optional<std::string> asr_provider;
  std::optional<std::string> asr_model;
  std::optional<std::uint64_t> asr_duration_ms;
};

void close_voice_input_record(const RecordingApp& app, const std::string& id, Closing closing) {
  VoiceInputResult update;
  update.status = std::string(closing.status);
  update.result.text = std::move(closing.text);
  update.error_message = std::move(closing.error_message);
  update.result.steps.asr_provider = std::move(closing.asr_provider);
  update.result.steps.asr_model = std::move(closing.asr_model);
  update.result.steps.asr_duration_ms = closing.asr_duration_ms;
  auto updated = transcription_storage::update_voice_input_record_if_processing(*app.history, id, update);
  if (!updated) {
    logging::warn("[VoiceInput] Failed to finalize protected voice input record {} as {}: {}", id, closing.status,
                  updated.error());
    return;
  }
  if (*updated) post_detail::announce_record(app, recording_events::kTranscriptionUpdated, **updated);
}

}  // namespace

void finalize_voice_input_record_as_empty(const RecordingApp& app, const std::string& id,
                                          std::optional<std::string> asr_provider,
                                          std::optional<std::string> asr_model,
                                          std::optional<std::uint64_t> asr_duration_ms) {
  const std::string text(transcription_storage::kNoTextGeneratedText);
  close_voice_input_record(app, id,
                           {transcription_storage::kStatusEmpty, text, text, std::move(asr_provider),
                            std::move(asr_model), asr_duration_ms});
}

void finalize_voice_input_record_as_error(const RecordingApp& app, const std::string& id, std::string_view message,
                                          std::optional<std::string> asr_provider,
                                          std::optional<std::string> asr_model,
                                          std::optional<std::uint64_t> asr_duration_ms) {
  close_voice_input_record(app, id,
                           {transcription_storage::kStatusError, transcription_storage::format_error_record_text(message),
                            std::string(message), std::move(asr_provider), std::move(asr_model), asr_duration_ms});
}

void finalize_voice_assistant_record_as_error(const RecordingApp& app, const std::string& id,
                                              std::string_view message) {
  transcription_storage::VoiceAssistantResult update;
  update.status = std::string(transcription_storage::kStatusError);
  update.text = std::string(message);
  update.error_message = std::string(message);
  auto updated =
      transcription_storage::update_voice_assistant_record_if_processing(*app.history, id, std::move(update));
  if (!updated) {
    logging::warn("[AI Chat] Failed to finalize voice assistant record {} as error: {}", id, updated.error());
    return;
  }
  if (*updated) post_detail::announce_record(app, recording_events::kTranscriptionUpdated, **updated);
}

bool finalize_current_voice_input_record_as_empty(const RecordingApp& app, std::optional<std::string> asr_provider,
                                                  std::optional<std::string> asr_model,
                                                  std::optional<std::uint64_t> asr_duration_ms) {
  auto id = app.session->current_voice_input_record_id->take();
  if (!id) return false;
  finalize_voice_input_record_as_empty(app, *id, std::move(asr_provider), std::move(asr_model), asr_duration_ms);
  return true;
}

bool finalize_current_voice_input_record_as_error(const RecordingApp& app, std::string_view message,
                                                  std::optional<std::string> asr_provider,
                                                  std::optional<std::string> asr_model,
                                                  std::optional<std::uint64_t> asr_duration_ms) {
  auto id = app.session->current_voice_input_record_id->take();
  if (!id) return false;
  finalize_voice_input_record_as_error(app, *id, message, std::move(asr_provider), std::move(asr_model),
                                       asr_duration_ms);
  return true;
}

void finalize_current_voice_assistant_record_as_error(const RecordingApp& app, std::string_view message) {
  if (auto id = app.session->assistant.current_voice_assistant_record_id->take()) {
    finalize_voice_assistant_record_as_error(app, *id, message);
  }
}

void persist_voice_input_undo_snapshot_as_cancelled(const RecordingApp& app, const VoiceInputUndoSnapshot& snapshot) {
  const auto& slot = app.session->current_voice_input_record_id;
  auto [provider, model] = current_asr_provider_and_model(snapshot.config);
  // A long recording kept its audio in a protected record already.
  if (!slot->get()) {
    auto wav = audio_utils::pcm16_to_wav(snapshot.samples, transcription_storage::kAudioSampleRate);
    if (!wav) {
      logging::error("[VoiceInput] Failed to convert cancelled undo audio to WAV: {}", wav.error());
    } else if (!wav->empty()) {
      auto created = transcription_storage::create_voice_input_processing_record(*app.history, std::move(*wav),
                                                                                 provider, model, snapshot.focus);
      if (!created) {
        logging::error("[VoiceInput] Failed to create cancelled undo record: {}", created.error());
      } else {
        slot->set(created->id);
        post_detail::announce_record(app, recording_events::kTranscriptionAdded, *created,
                                     post_detail::Announce::OnlyWithMainWindow);
      }
    }
  }
  if (auto id = slot->take()) {
    const std::string text(kCancelledRecordText);
    close_voice_input_record(app, *id,
                             {transcription_storage::kStatusCancelled, text, text, std::move(provider),
                              std::move(model), std::nullopt});
  }
}

void clear_current_voice_input_record_id(const recording::Session& session, const std::string& id) {
  session.current_voice_input_record_id->with([&](std::optional<std::string>& current) {
    if (current == id) current.reset();
  });
}

Result<std::filesystem::path> prepare_recordings_parent_dir(const std::filesystem::path& config_dir) {
  auto dir = config_dir / std::string(transcription_storage::kRecordingsDir);
  if (auto made = fs_util::make_dirs(dir, fs_util::kPrivateDirMode); !made) {
    return fail(fmt::format("Failed to create recordings directory: {}", made.error()));
  }
  return config_dir;
}

}  // namespace post
