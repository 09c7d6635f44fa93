#pragma once
// Adding and changing history records together with their audio: finished
// records (save, error save, update) and the records that exist while their
// recording is processed, finalised exactly once.
//
// Every operation here is synchronous file work under the history's write lock
// (only the voice-assistant finalisation first stages its output on the
// blocking pool, before it takes the lock). Callers announce what they get
// back: a new record as "transcription-added", a changed one as
// "transcription-updated".
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/history_records.hpp"
#include "history/output_staging.hpp"
#include "history/transcription_store.hpp"

namespace transcription_storage {

inline constexpr std::string_view kStatusProcessing = "processing";
inline constexpr std::string_view kStatusSuccess = "success";
inline constexpr std::string_view kStatusError = "error";
inline constexpr std::string_view kStatusEmpty = "empty";
inline constexpr std::string_view kStatusCancelled = "cancelled";
inline constexpr std::string_view kRecordTypeVoiceInput = "voice_input";
inline constexpr std::string_view kRecordTypeVoiceAssistant = "voice_assistant";
inline constexpr std::string_view kTranscribingText = "Transcribing...";
inline constexpr std::string_view kNoTextGeneratedText = "No text generated. You can retry.";

// The history's audio: WAV, mono, 16-bit, 48000 Hz behind a 44-byte header.
inline constexpr std::uint32_t kAudioSampleRate = 48000;

// Length of a recording from the byte length of its WAV data (0 up to the
// header), or from its number of samples.
std::uint32_t duration_ms_from_wav_length(std::uint64_t wav_bytes);
std::uint32_t duration_ms_from_samples(std::uint64_t samples);

// The text of an error record: the message trimmed, behind "Transcription
// failed: " unless it already begins with that.
std::string format_error_record_text(std::string_view message);
// "AI Draft is processing...".
std::string voice_assistant_processing_text();

// Which speech service and language model worked on a recording, and how
// long each took.
struct ProcessingSteps {
  std::optional<config::TokenUsage> ai_token_usage;
  std::optional<std::uint64_t> ai_duration_ms;
  std::optional<std::string> ai_model;
  std::optional<std::string> asr_provider;
  std::optional<std::string> asr_model;
  std::optional<std::uint64_t> asr_duration_ms;
};

// What recognition and correction made of a recording.
struct RecognitionResult {
  std::string text;
  std::optional<std::string> original_text;
  std::optional<std::string> normalized_text;
  std::optional<std::string> ai_corrected_text;
  ProcessingSteps steps;
};

// A finished dictation or voice-assistant request.
struct NewTranscription {
  std::vector<std::uint8_t> wav;
  RecognitionResult result;
  // A note on how the text was made (a correction that did not run).
  std::optional<std::string> error_message;
  std::optional<config::FocusInfo> focus_info;
  std::optional<std::string> record_type;  // "voice_input" when absent
  std::optional<std::string> voice_instruction;
  std::optional<std::string> screenshot_path;
  std::optional<std::string> agent_run_id;  // must name a valid run id
};

// Writes recordings/<timestamp>_<id>.wav and puts the new record first.
Result<config::TranscriptionRecord> save_transcription(History& history, NewTranscription request);

// A recording whose processing failed, kept with status "error" for a retry.
Result<config::TranscriptionRecord> save_transcription_with_error(History& history,
                                                                  std::span<const std::int16_t> samples,
                                                                  std::string_view message,
                                                                  std::optional<config::FocusInfo> focus_info);

// A new result for a record: of a retry (absent values clear their field) or
// of a processing voice input (absent speech-service values keep theirs).
struct TranscriptionUpdate {
  RecognitionResult result;
  std::string status;
  std::optional<std::string> error_message;
};
Result<config::TranscriptionRecord> update_transcription(History& history, const std::string& id,
                                                         const TranscriptionUpdate& update);

// --- records that exist while their recording is processed ---

// A dictation's record, "processing", with its audio ("Transcribing...").
Result<config::TranscriptionRecord> create_voice_input_processing_record(History& history,
                                                                         std::vector<std::uint8_t> wav,
                                                                         std::optional<std::string> asr_provider,
                                                                         std::optional<std::string> asr_model,
                                                                         std::optional<config::FocusInfo> focus_info);

struct VoiceAssistantRequest {
  std::vector<std::uint8_t> wav;
  std::optional<std::string> asr_provider;
  std::optional<std::string> asr_model;
  std::optional<std::uint64_t> asr_duration_ms;
  std::optional<std::string> voice_instruction;
  std::optional<config::FocusInfo> focus_info;
};
// A voice-assistant request's record, "processing", with the pending output summary.
Result<config::TranscriptionRecord> create_voice_assistant_processing_record(History& history,
                                                                             VoiceAssistantRequest request);

// A finalisation's outcome: the record as written, or nullopt when the record
// had already left the state the operation acts on (nothing written).
using Finalized = std::optional<config::TranscriptionRecord>;

using VoiceInputResult = TranscriptionUpdate;
// Changes the record only while it is "processing"; fails with "Record is not
// a voice_input: {}" for another type.
Result<Finalized> update_voice_input_record_if_processing(History& history, const std::string& id,
                                                          const VoiceInputResult& result);

// Metadata that may arrive after a voice-assistant request was cancelled;
// absent values keep the stored ones.
struct VoiceAssistantMetadata {
  ProcessingSteps steps;
  std::optional<std::string> screenshot_path;
  std::optional<std::string> agent_run_id;
};
void merge_voice_assistant_record_metadata(config::TranscriptionRecord& record, const VoiceAssistantMetadata& metadata);

struct VoiceAssistantResult {
  std::string text;
  std::string status;
  std::optional<std::string> error_message;  // absent clears the field
  VoiceAssistantMetadata metadata;
  // What the answer delivered, stored beside the record when given.
  std::optional<transcription_output::TranscriptionOutputDraft> output;
};
// Changes the record only while it is "processing" and publishes its output
// with it; a late "success" for a cancelled record only merges its metadata.
Result<Finalized> update_voice_assistant_record_if_processing(History& history, const std::string& id,
                                                              VoiceAssistantResult result);

// Sets the screenshot taken at the key press while the record is
// "processing" or "cancelled"; nothing without a path.
Result<Finalized> attach_voice_assistant_screenshot_context(History& history, const std::string& id,
                                                            const std::optional<std::string>& screenshot_path);

}  // namespace transcription_storage
