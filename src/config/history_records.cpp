#include "config/history_records.hpp"

namespace config {

std::string default_status() { return "success"; }
std::string default_record_type() { return "voice_input"; }

const record::Record<TokenUsage>& describe(record::Tag<TokenUsage>) {
  using S = TokenUsage;
  return record::described<S>("TokenUsage", [](auto& r) {
    r.field("prompt_tokens", &S::prompt_tokens);
    r.field("completion_tokens", &S::completion_tokens);
    r.field("total_tokens", &S::total_tokens);
    r.field("credits", &S::credits).or_default().omit_if_absent();
  });
}

// Every key may be missing (it takes the empty value); a null is still refused.
const record::Record<TranscriptionOutputSummary>& describe(record::Tag<TranscriptionOutputSummary>) {
  using S = TranscriptionOutputSummary;
  return record::described<S>("TranscriptionOutputSummary", [](auto& r) {
    r.whole_default();
    r.field("schema_version", &S::schema_version);
    r.field("attachment_count", &S::attachment_count);
    r.field("text_delivery", &S::text_delivery);
    r.field("attachment_delivery", &S::attachment_delivery);
    r.field("send_verification", &S::send_verification);
    r.field("detail_state", &S::detail_state);
  });
}

// Records written before a field existed still read: every optional value
// and the list may be missing, and status and record_type are supplied.
const record::Record<TranscriptionRecord>& describe(record::Tag<TranscriptionRecord>) {
  using S = TranscriptionRecord;
  return record::described<S>("TranscriptionRecord", [](auto& r) {
    r.field("id", &S::id);
    r.field("text", &S::text);
    r.field("original_text", &S::original_text).or_default().omit_if_absent();
    r.field("normalized_text", &S::normalized_text).or_default().omit_if_absent();
    r.field("ai_corrected_text", &S::ai_corrected_text).or_default().omit_if_absent();
    r.field("ai_token_usage", &S::ai_token_usage).or_default().omit_if_absent();
    r.field("ai_duration_ms", &S::ai_duration_ms).or_default().omit_if_absent();
    r.field("ai_model", &S::ai_model).or_default().omit_if_absent();
    r.field("asr_provider", &S::asr_provider).or_default().omit_if_absent();
    r.field("asr_model", &S::asr_model).or_default().omit_if_absent();
    r.field("asr_duration_ms", &S::asr_duration_ms).or_default().omit_if_absent();
    r.field("timestamp", &S::timestamp);
    r.field("audio_file", &S::audio_file);
    r.field("duration_ms", &S::duration_ms);
    r.field("status", &S::status).or_default();
    r.field("error_message", &S::error_message).or_default().omit_if_absent();
    r.field("focus_info", &S::focus_info).or_default().omit_if_absent();
    r.field("record_type", &S::record_type).or_default();
    r.field("voice_instruction", &S::voice_instruction).or_default().omit_if_absent();
    r.field("screenshot_path", &S::screenshot_path).or_default().omit_if_absent();
    r.field("screenshot_paths", &S::screenshot_paths).or_default().omit_if_empty();
    r.field("agent_run_id", &S::agent_run_id).or_default().omit_if_absent();
    r.field("output_summary", &S::output_summary).or_default().omit_if_absent();
  });
}

const record::Record<TranscriptionStore>& describe(record::Tag<TranscriptionStore>) {
  using S = TranscriptionStore;
  return record::described<S>("TranscriptionStore", [](auto& r) {
    r.field("version", &S::version);
    r.field("records", &S::records);
  });
}

}  // namespace config
