#include "history/startup_repair.hpp"

#include <fmt/core.h>

#include <mutex>

#include "base/logging.hpp"
#include "config/dir.hpp"
#include "history/output_format.hpp"
#include "history/output_removal.hpp"
#include "history/transcription_records.hpp"
#include "history/transcription_store.hpp"

namespace transcription_storage {

namespace {

// How a record left "processing" by a stopped run is closed.
struct StaleRepair {
  std::string_view record_type;
  std::string_view text;  // also its error message
  std::string_view status;
  bool terminal_summary;  // its pending output summary is replaced
  std::string_view done_line;
};

constexpr StaleRepair kAssistantRepair{kRecordTypeVoiceAssistant, kAssistantInterruptedText, kStatusError, true,
                                       "[Transcription] Reconciled {} stale voice assistant processing record(s)"};
constexpr StaleRepair kInputRepair{kRecordTypeVoiceInput, kNoTextGeneratedText, kStatusEmpty, false,
                                   "[Transcription] Reconciled {} stale voice input processing record(s)"};

// Closes every stale record of the repair's type; writes only when one changed.
Result<std::size_t> close_stale(const StaleRepair& repair) {
  std::lock_guard lock(TRANSCRIPTION_STORE_WRITE_LOCK);
  auto config_dir = config::get_config_dir();
  if (!config_dir) return fail(config_dir.error());
  auto edit = StoreEdit::open(store_path(*config_dir));
  if (!edit) return fail(edit.error());
  std::size_t closed = 0;
  for (std::size_t i = 0; i < edit->size(); ++i) {
    const config::TranscriptionRecord& current = edit->at(i);
    if (current.record_type != repair.record_type || current.status != kStatusProcessing) continue;
    config::TranscriptionRecord& r = edit->edit(i);
    r.text = repair.text;
    r.status = repair.status;
    r.error_message = std::string(repair.text);
    if (repair.terminal_summary) {
      r.output_summary = transcription_output::terminal_output_summary_without_detail(r.text, r.status);
    }
    ++closed;
  }
  if (closed == 0) return closed;
  if (auto written = edit->write(); !written) return fail(written.error());
  logging::info(fmt::runtime(repair.done_line), closed);
  return closed;
}

}  // namespace

Result<std::size_t> reconcile_stale_voice_assistant_processing_records() { return close_stale(kAssistantRepair); }

Result<std::size_t> reconcile_stale_voice_input_processing_records() { return close_stale(kInputRepair); }

Result<std::uint64_t> reconcile_transcription_outputs() {
  std::lock_guard lock(TRANSCRIPTION_STORE_WRITE_LOCK);
  auto config_dir = config::get_config_dir();
  if (!config_dir) return fail(config_dir.error());
  auto edit = StoreEdit::open(store_path(*config_dir));
  if (!edit) return fail(edit.error());
  return transcription_output::reconcile_outputs(*config_dir, edit->to_store().records);
}

}  // namespace transcription_storage
