#include "history/transcription_records.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <limits>

#include "audio_format/audio_utils.hpp"
#include "base/fs_util.hpp"
#include "base/logging.hpp"
#include "base/random_id.hpp"
#include "base/unicode_text.hpp"
#include "config/dir.hpp"
#include "history/output_format.hpp"
#include "history/transcription_store.hpp"
#include "rt/blocking_pool.hpp"
#include "run_records/run_store.hpp"

namespace transcription_storage {

namespace {

using config::TranscriptionRecord;
using config::TranscriptionStore;

constexpr std::string_view kErrorPrefix = "Transcription failed:";
constexpr std::uint64_t kWavHeaderBytes = 44;

std::uint32_t clamp_ms(std::uint64_t ms) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::uint32_t>::max()));
}

Status prepare_recordings_dir(const std::filesystem::path& config_dir) {
  if (auto made = fs_util::make_dirs(config_dir / std::string(kRecordingsDir), fs_util::kPrivateDirMode); !made) {
    return fail(fmt::format("Failed to create recordings directory: {}", made.error()));
  }
  return {};
}

Result<std::int64_t> now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return fail("Time error: the system clock is set before the Unix epoch");
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

// A recording's audio under its temporary name until its record is written,
// then renamed to its own: a stop in between leaves only a temporary file,
// which start-up completes (its record was written) or removes, never an
// audio file that no record names.
struct PendingAudio {
  std::filesystem::path config_dir;
  std::string name;

  std::filesystem::path temp() const { return std::filesystem::path(std::string(kRecordingsDir)) / pending_audio_name(name); }
  std::filesystem::path final_path() const { return std::filesystem::path(std::string(kRecordingsDir)) / name; }

  // The record names the audio now: it takes its own name.
  Status publish() const {
    auto dir = fs_util::open_beneath(config_dir, std::string(kRecordingsDir), O_RDONLY | O_DIRECTORY);
    if (!dir) return fail(fmt::format("Failed to save audio file: {}", dir.error()));
    if (::renameat(dir->get(), pending_audio_name(name).c_str(), dir->get(), name.c_str()) != 0) {
      return fail(fmt::format("Failed to save audio file: {}", std::strerror(errno)));
    }
    (void)::fsync(dir->get());
    return {};
  }
  void discard() const { (void)fs_util::unlink_beneath(config_dir, temp()); }
};

// Writes the audio owner-only and synced under its temporary name, reached
// without following a link below the configuration directory.
Result<PendingAudio> write_audio_file(const std::filesystem::path& config_dir, const std::string& name,
                                      std::span<const std::uint8_t> wav) {
  auto save_failed = [](const std::string& why) { return fail(fmt::format("Failed to save audio file: {}", why)); };
  PendingAudio pending{config_dir, name};
  auto fd = fs_util::open_beneath(config_dir, pending.temp(), O_WRONLY | O_CREAT | O_TRUNC, fs_util::kPrivateFileMode);
  if (!fd) return save_failed(fd.error());
  auto failed = [&](const std::string& why) {
    pending.discard();
    return save_failed(why);
  };
  if (::fchmod(fd->get(), fs_util::kPrivateFileMode) != 0) return failed(std::strerror(errno));
  std::string_view bytes(reinterpret_cast<const char*>(wav.data()), wav.size());
  if (auto written = fs_util::write_all(fd->get(), bytes); !written) return failed(written.error());
  if (::fsync(fd->get()) != 0) return failed(std::strerror(errno));
  return pending;
}

// Writes the record, then gives the audio its name; on a failure the audio goes too.
Status insert_with_audio(History& history, const std::filesystem::path& config_dir, const TranscriptionRecord& record,
                         const PendingAudio& audio) REQUIRES(history.write_lock());

std::string audio_file_of(const std::string& name) { return fmt::format("{}/{}", kRecordingsDir, name); }

// Writes a new record at the front of the history.
Status insert_record(History& history, const std::filesystem::path& config_dir, const TranscriptionRecord& record)
    REQUIRES(history.write_lock()) {
  auto edit = StoreEdit::open(history, store_path(config_dir));
  if (!edit) return fail(edit.error());
  edit->insert_front(record);
  return edit->write();
}

Status insert_with_audio(History& history, const std::filesystem::path& config_dir, const TranscriptionRecord& record,
                         const PendingAudio& audio) REQUIRES(history.write_lock()) {
  if (auto written = insert_record(history, config_dir, record); !written) {
    audio.discard();
    return written;
  }
  // The record is written: a failure here leaves the temporary file for
  // start-up to complete.
  return audio.publish();
}

// A record found in a history that must exist. The caller holds the write
// lock for as long as it keeps this: it is taken in the caller's scope, where
// the lock analysis sees it cover the edit.
struct Located {
  std::filesystem::path config_dir;
  StoreEdit edit;
  std::size_t index = 0;
  const TranscriptionRecord& record() const { return edit.at(index); }
  TranscriptionRecord& change() { return edit.edit(index); }
};

Result<Located> locate_record(History& history, const std::filesystem::path& config_dir, const std::string& id)
    REQUIRES(history.write_lock()) {
  auto edit = StoreEdit::open(history, store_path(config_dir));
  if (!edit) return fail(edit.error());
  if (!edit->existed()) return fail("Transcriptions file not found");
  auto index = edit->find(id);
  if (!index) return fail(fmt::format("Record not found: {}", id));
  return Located{config_dir, std::move(*edit), *index};
}

// The same, resolving the configuration directory under the lock.
Result<Located> locate_record(History& history, const std::string& id) REQUIRES(history.write_lock()) {
  auto config_dir = config::get_config_dir();
  if (!config_dir) return fail(config_dir.error());
  return locate_record(history, *config_dir, id);
}

// A run id from outside must name a plain file under agent_runs/.
Status check_agent_run_id(const std::optional<std::string>& agent_run_id) {
  if (agent_run_id && !run_records::is_valid_run_id(*agent_run_id)) return fail("Invalid agent run id");
  return {};
}

void rebuild_screenshot_paths(const std::filesystem::path& config_dir, TranscriptionRecord& record) {
  record.screenshot_paths = collect_record_screenshot_paths(config_dir, record.screenshot_path, record.agent_run_id);
}

// What an absent value does to the stored one.
enum class Absent { Clears, Keeps };

template <class T>
void set_field(std::optional<T>& field, const std::optional<T>& value, Absent absent) {
  if (value || absent == Absent::Clears) field = value;
}

void apply_steps(TranscriptionRecord& r, const ProcessingSteps& steps, Absent ai, Absent asr) {
  set_field(r.ai_token_usage, steps.ai_token_usage, ai);
  set_field(r.ai_duration_ms, steps.ai_duration_ms, ai);
  set_field(r.ai_model, steps.ai_model, ai);
  set_field(r.asr_provider, steps.asr_provider, asr);
  set_field(r.asr_model, steps.asr_model, asr);
  set_field(r.asr_duration_ms, steps.asr_duration_ms, asr);
}

void apply_result(TranscriptionRecord& r, const RecognitionResult& result, Absent speech_service) {
  r.text = result.text;
  r.original_text = result.original_text;
  r.normalized_text = result.normalized_text;
  r.ai_corrected_text = result.ai_corrected_text;
  apply_steps(r, result.steps, Absent::Clears, speech_service);
}

struct ProcessingAudio {
  std::string id;
  std::int64_t timestamp = 0;
  std::string audio_file;
  PendingAudio pending;
};

// Steps 1 to 4 of a processing record: directory, time, id, audio.
Result<ProcessingAudio> store_processing_audio(const std::filesystem::path& config_dir,
                                               std::span<const std::uint8_t> wav) {
  if (auto made = prepare_recordings_dir(config_dir); !made) return fail(made.error());
  auto now = now_seconds();
  if (!now) return fail(now.error());
  std::string id = random_id::uuid_v4();
  std::string name = fmt::format("{}_{}.wav", *now, id);
  auto written = write_audio_file(config_dir, name, wav);
  if (!written) return fail(written.error());
  return ProcessingAudio{std::move(id), *now, audio_file_of(name), std::move(*written)};
}

TranscriptionRecord processing_record(const ProcessingAudio& audio, std::size_t wav_bytes) {
  TranscriptionRecord r;
  r.id = audio.id;
  r.timestamp = audio.timestamp;
  r.audio_file = audio.audio_file;
  r.duration_ms = duration_ms_from_wav_length(wav_bytes);
  r.status = kStatusProcessing;
  return r;
}

std::optional<transcription_output::StagedOutput> stage_draft(const std::filesystem::path& config_dir,
                                                              const std::string& id,
                                                              transcription_output::TranscriptionOutputDraft draft) {
  Result<transcription_output::StagedOutput> staged = fail("");
  try {
    auto job = rt::spawn_blocking([&config_dir, &id, draft = std::move(draft)]() mutable {
      return transcription_output::stage_output_sync(config_dir, id, std::move(draft));
    });
    staged = job.get();
  } catch (const std::exception& e) {
    staged = fail(fmt::format("Failed to join output history task: {}", e.what()));
  }
  if (!staged) {
    logging::warn("[Transcription] Failed to stage multimodal output history: {}", staged.error());
    return std::nullopt;
  }
  return std::move(*staged);
}

}  // namespace

std::uint32_t duration_ms_from_wav_length(std::uint64_t wav_bytes) {
  if (wav_bytes <= kWavHeaderBytes) return 0;
  return clamp_ms((wav_bytes - kWavHeaderBytes) / 2 * 1000 / kAudioSampleRate);
}

std::uint32_t duration_ms_from_samples(std::uint64_t samples) { return clamp_ms(samples * 1000 / kAudioSampleRate); }

std::string format_error_record_text(std::string_view message) {
  std::string_view trimmed = unicode_text::trim(message);
  if (trimmed.starts_with(kErrorPrefix)) return std::string(trimmed);
  return fmt::format("Transcription failed: {}", trimmed);
}

std::string voice_assistant_processing_text() { return "AI Draft is processing..."; }

Result<TranscriptionRecord> save_transcription(History& history, NewTranscription request) {
  auto config_dir = config::get_config_dir();
  if (!config_dir) return fail(config_dir.error());
  if (auto ok = check_agent_run_id(request.agent_run_id); !ok) return fail(ok.error());
  if (auto made = prepare_recordings_dir(*config_dir); !made) return fail(made.error());
  auto now = now_seconds();
  if (!now) return fail(now.error());
  TranscriptionRecord r;
  r.id = random_id::uuid_v4();
  r.duration_ms = duration_ms_from_wav_length(request.wav.size());
  std::string name = fmt::format("{}_{}.wav", *now, r.id);
  auto audio = write_audio_file(*config_dir, name, request.wav);
  if (!audio) return fail(audio.error());

  rt::MutexLock lock(history.write_lock());
  apply_result(r, request.result, Absent::Clears);
  r.timestamp = *now;
  r.audio_file = audio_file_of(name);
  r.status = kStatusSuccess;
  r.error_message = std::move(request.error_message);
  r.focus_info = std::move(request.focus_info);
  r.record_type = request.record_type.value_or(std::string(kRecordTypeVoiceInput));
  r.voice_instruction = std::move(request.voice_instruction);
  r.screenshot_path = std::move(request.screenshot_path);
  r.agent_run_id = std::move(request.agent_run_id);
  rebuild_screenshot_paths(*config_dir, r);
  if (auto written = insert_with_audio(history, *config_dir, r, *audio); !written) return fail(written.error());
  logging::info("Saved transcription: {} characters, {} ms duration", unicode_text::count_chars(r.text), r.duration_ms);
  return r;
}

Result<TranscriptionRecord> save_transcription_with_error(History& history, std::span<const std::int16_t> samples,
                                                          std::string_view message,
                                                          std::optional<config::FocusInfo> focus_info) {
  auto config_dir = config::get_config_dir();
  if (!config_dir) return fail(config_dir.error());
  if (auto made = prepare_recordings_dir(*config_dir); !made) return fail(made.error());
  TranscriptionRecord r;
  r.id = random_id::uuid_v4();
  auto now = now_seconds();
  if (!now) return fail(now.error());
  auto wav = audio_utils::pcm16_to_wav(samples, kAudioSampleRate);
  if (!wav) return fail(fmt::format("Failed to convert audio to WAV: {}", wav.error()));
  std::string name = fmt::format("{}.wav", r.id);
  auto audio = write_audio_file(*config_dir, name, *wav);
  if (!audio) return fail(audio.error());

  rt::MutexLock lock(history.write_lock());
  r.text = format_error_record_text(message);
  r.timestamp = *now;
  r.audio_file = audio_file_of(name);
  r.duration_ms = duration_ms_from_samples(samples.size());
  r.status = kStatusError;
  r.error_message = std::string(message);
  r.focus_info = std::move(focus_info);
  r.record_type = kRecordTypeVoiceInput;
  if (auto written = insert_with_audio(history, *config_dir, r, *audio); !written) return fail(written.error());
  logging::info("[Transcription] Saved error record");
  return r;
}

Result<TranscriptionRecord> update_transcription(History& history, const std::string& id,
                                                 const TranscriptionUpdate& update) {
  rt::MutexLock lock(history.write_lock());
  auto located = locate_record(history, id);
  if (!located) return fail(located.error());
  TranscriptionRecord& r = located->change();
  apply_result(r, update.result, Absent::Clears);
  r.status = update.status;
  r.error_message = update.error_message;
  TranscriptionRecord updated = r;
  if (auto written = located->edit.write(); !written) return fail(written.error());
  logging::info("Updated transcription {}: {} characters", id, unicode_text::count_chars(updated.text));
  return updated;
}

Result<TranscriptionRecord> create_voice_input_processing_record(History& history, std::vector<std::uint8_t> wav,
                                                                 std::optional<std::string> asr_provider,
                                                                 std::optional<std::string> asr_model,
                                                                 std::optional<config::FocusInfo> focus_info) {
  rt::MutexLock lock(history.write_lock());
  auto config_dir = config::get_config_dir();
  if (!config_dir) return fail(config_dir.error());
  auto audio = store_processing_audio(*config_dir, wav);
  if (!audio) return fail(audio.error());
  TranscriptionRecord r = processing_record(*audio, wav.size());
  r.text = kTranscribingText;
  r.record_type = kRecordTypeVoiceInput;
  r.asr_provider = std::move(asr_provider);
  r.asr_model = std::move(asr_model);
  r.focus_info = std::move(focus_info);
  if (auto written = insert_with_audio(history, *config_dir, r, audio->pending); !written) return fail(written.error());
  logging::info("[Transcription] Created voice input processing record: {}", r.id);
  return r;
}

Result<TranscriptionRecord> create_voice_assistant_processing_record(History& history, VoiceAssistantRequest request) {
  auto config_dir = config::get_config_dir();
  if (!config_dir) return fail(config_dir.error());
  auto audio = store_processing_audio(*config_dir, request.wav);
  if (!audio) return fail(audio.error());
  TranscriptionRecord r = processing_record(*audio, request.wav.size());
  r.text = voice_assistant_processing_text();
  r.record_type = kRecordTypeVoiceAssistant;
  r.asr_provider = std::move(request.asr_provider);
  r.asr_model = std::move(request.asr_model);
  r.asr_duration_ms = request.asr_duration_ms;
  r.voice_instruction = std::move(request.voice_instruction);
  r.focus_info = std::move(request.focus_info);
  r.output_summary = transcription_output::pending_output_summary();
  rt::MutexLock lock(history.write_lock());
  if (auto written = insert_with_audio(history, *config_dir, r, audio->pending); !written) return fail(written.error());
  logging::info("[Transcription] Created voice assistant processing record: {}", r.id);
  return r;
}

Result<Finalized> update_voice_input_record_if_processing(History& history, const std::string& id,
                                                          const VoiceInputResult& result) {
  rt::MutexLock lock(history.write_lock());
  auto located = locate_record(history, id);
  if (!located) return fail(located.error());
  const TranscriptionRecord& current = located->record();
  if (current.record_type != kRecordTypeVoiceInput) return fail(fmt::format("Record is not a voice_input: {}", id));
  if (current.status != kStatusProcessing) {
    logging::info("[Transcription] Voice input record {} already finalized as {}", id, current.status);
    return Finalized();
  }
  TranscriptionRecord& r = located->change();
  apply_result(r, result.result, Absent::Keeps);
  r.status = result.status;
  r.error_message = result.error_message;
  TranscriptionRecord finalized = r;
  if (auto written = located->edit.write(); !written) return fail(written.error());
  logging::info("[Transcription] Finalized voice input record {} as {}", id, finalized.status);
  return Finalized(std::move(finalized));
}

void merge_voice_assistant_record_metadata(TranscriptionRecord& record, const VoiceAssistantMetadata& metadata) {
  apply_steps(record, metadata.steps, Absent::Keeps, Absent::Keeps);
  set_field(record.screenshot_path, metadata.screenshot_path, Absent::Keeps);
  set_field(record.agent_run_id, metadata.agent_run_id, Absent::Keeps);
}

Result<Finalized> update_voice_assistant_record_if_processing(History& history, const std::string& id,
                                                              VoiceAssistantResult result) {
  auto config_dir = config::get_config_dir();
  if (!config_dir) return fail(config_dir.error());
  if (auto ok = check_agent_run_id(result.metadata.agent_run_id); !ok) return fail(ok.error());

  // Staging is the only wait, done before the lock.
  std::optional<config::TranscriptionOutputSummary> fallback;
  std::optional<transcription_output::StagedOutput> staged;
  if (result.output) {
    fallback = result.output->summary(transcription_output::kDetailUnavailable);
    staged = stage_draft(*config_dir, id, std::move(*result.output));
  }
  auto cleanup = [&staged] {
    if (staged) transcription_output::cleanup_staged_output(std::move(*staged));
    staged.reset();
  };

  rt::MutexLock lock(history.write_lock());
  auto located = locate_record(history, *config_dir, id);
  if (!located) {
    cleanup();
    return fail(located.error());
  }
  if (const TranscriptionRecord& current = located->record(); current.status != kStatusProcessing) {
    cleanup();
    if (current.status == kStatusCancelled && result.status == kStatusSuccess) {
      TranscriptionRecord& r = located->change();
      merge_voice_assistant_record_metadata(r, result.metadata);
      rebuild_screenshot_paths(*config_dir, r);
      TranscriptionRecord merged = r;
      if (auto written = located->edit.write(); !written) return fail(written.error());
      logging::info("[Transcription] Merged late voice assistant metadata into cancelled record {}", id);
      return Finalized(std::move(merged));
    }
    logging::info("[Transcription] Voice assistant record {} already finalized as {}", id, current.status);
    return Finalized();
  }

  TranscriptionRecord& r = located->change();
  r.text = result.text;
  r.status = result.status;
  r.error_message = result.error_message;
  bool published = false;
  if (!staged) {
    r.output_summary = fallback ? *fallback
                                : transcription_output::terminal_output_summary_without_detail(r.text, r.status);
  } else if (auto committed = transcription_output::commit_staged_output(*config_dir, id, *staged); committed) {
    published = true;
    r.output_summary = staged->summary;
  } else {
    logging::warn("[Transcription] Failed to publish multimodal output history: {}", committed.error());
    r.output_summary = *fallback;
  }
  merge_voice_assistant_record_metadata(r, result.metadata);
  rebuild_screenshot_paths(*config_dir, r);
  TranscriptionRecord finalized = r;
  if (auto written = located->edit.write(); !written) {
    if (published) {
      if (auto rolled = transcription_output::rollback_committed_output(*config_dir, id); !rolled) {
        logging::warn("[Transcription] Failed to roll back output history after record write failure: {}",
                      rolled.error());
      }
    }
    cleanup();
    return fail(written.error());
  }
  cleanup();
  logging::info("[Transcription] Finalized voice assistant record {} as {}", id, finalized.status);
  return Finalized(std::move(finalized));
}

Result<Finalized> attach_voice_assistant_screenshot_context(History& history, const std::string& id,
                                                            const std::optional<std::string>& screenshot_path) {
  if (!screenshot_path) return Finalized();
  rt::MutexLock lock(history.write_lock());
  auto located = locate_record(history, id);
  if (!located) return fail(located.error());
  const TranscriptionRecord& current = located->record();
  if (current.status != kStatusProcessing && current.status != kStatusCancelled) {
    logging::info("[Transcription] Voice assistant record {} finalized as {}, skipping screenshot attach", id,
                  current.status);
    return Finalized();
  }
  TranscriptionRecord& r = located->change();
  r.screenshot_path = screenshot_path;
  rebuild_screenshot_paths(located->config_dir, r);
  TranscriptionRecord attached = r;
  if (auto written = located->edit.write(); !written) return fail(written.error());
  logging::info("[Transcription] Attached screenshot to voice assistant record {}", id);
  return Finalized(std::move(attached));
}

}  // namespace transcription_storage
