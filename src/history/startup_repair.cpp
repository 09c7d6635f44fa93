#include "history/startup_repair.hpp"

#include <fmt/core.h>

#include <functional>
#include <mutex>

#include "base/logging.hpp"
#include "config/dir.hpp"
#include "history/output_format.hpp"
#include "history/output_removal.hpp"
#include "history/transcription_records.hpp"
#include "history/transcription_store.hpp"

namespace transcription_storage {

namespace {

// Closes every record `close` changes; writes only when one changed.
Result<std::size_t> close_stale(const std::function<bool(config::TranscriptionRecord&)>& close,
                                std::string_view done_line) {
  std::lock_guard lock(TRANSCRIPTION_STORE_WRITE_LOCK);
  auto config_dir = config::get_config_dir();
  if (!config_dir) return fail(config_dir.error());
  std::filesystem::path file = store_path(*config_dir);
  auto store = load_existing_store_for_write(file);
  if (!store) return fail(store.error());
  if (!*store) return std::size_t{0};
  std::size_t closed = 0;
  for (auto& record : (*store)->records) {
    if (close(record)) ++closed;
  }
  if (closed == 0) return closed;
  if (auto written = write_transcription_store_atomic(file, **store); !written) return fail(written.error());
  logging::info(fmt::runtime(done_line), closed);
  return closed;
}

}  // namespace

Result<std::size_t> reconcile_stale_voice_assistant_processing_records() {
  return close_stale(
      [](config::TranscriptionRecord& r) {
        if (r.record_type != kRecordTypeVoiceAssistant || r.status != kStatusProcessing) return false;
        r.text = kAssistantInterruptedText;
        r.status = kStatusError;
        r.error_message = kAssistantInterruptedText;
        r.output_summary = transcription_output::terminal_output_summary_without_detail(r.text, r.status);
        return true;
      },
      "[Transcription] Reconciled {} stale voice assistant processing record(s)");
}

Result<std::size_t> reconcile_stale_voice_input_processing_records() {
  return close_stale(
      [](config::TranscriptionRecord& r) {
        if (r.record_type != kRecordTypeVoiceInput || r.status != kStatusProcessing) return false;
        r.text = kNoTextGeneratedText;
        r.status = kStatusEmpty;
        r.error_message = std::string(kNoTextGeneratedText);
        return true;
      },
      "[Transcription] Reconciled {} stale voice input processing record(s)");
}

Result<std::uint64_t> reconcile_transcription_outputs() {
  std::lock_guard lock(TRANSCRIPTION_STORE_WRITE_LOCK);
  auto config_dir = config::get_config_dir();
  if (!config_dir) return fail(config_dir.error());
  auto store = load_existing_store_for_write(store_path(*config_dir));
  if (!store) return fail(store.error());
  static const std::vector<config::TranscriptionRecord> kNone;
  return transcription_output::reconcile_outputs(*config_dir, *store ? (*store)->records : kNone);
}

}  // namespace transcription_storage
