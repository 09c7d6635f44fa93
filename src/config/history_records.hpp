#pragma once
// The stored form of the transcription history (transcriptions.json) and the
// records inside it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/focus_info.hpp"
#include "config/record.hpp"

namespace config {

// Supplied when a stored record lacks them.
std::string default_status();       // "success"
std::string default_record_type();  // "voice_input"

struct TokenUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::optional<double> credits;  // not finite: written as null

  bool operator==(const TokenUsage&) const = default;
};

struct TranscriptionOutputSummary {
  std::uint8_t schema_version = 0;
  std::uint32_t attachment_count = 0;
  std::string text_delivery;
  std::string attachment_delivery;
  std::string send_verification;
  std::string detail_state;

  bool operator==(const TranscriptionOutputSummary&) const = default;
};

struct TranscriptionRecord {
  std::string id;
  std::string text;
  std::optional<std::string> original_text;
  std::optional<std::string> normalized_text;
  std::optional<std::string> ai_corrected_text;
  std::optional<TokenUsage> ai_token_usage;
  std::optional<std::uint64_t> ai_duration_ms;
  std::optional<std::string> ai_model;
  std::optional<std::string> asr_provider;
  std::optional<std::string> asr_model;
  std::optional<std::uint64_t> asr_duration_ms;
  std::int64_t timestamp = 0;
  std::string audio_file;
  std::uint32_t duration_ms = 0;
  std::string status = default_status();
  std::optional<std::string> error_message;
  std::optional<FocusInfo> focus_info;
  std::string record_type = default_record_type();
  std::optional<std::string> voice_instruction;
  std::optional<std::string> screenshot_path;
  std::vector<std::string> screenshot_paths;  // left out when empty
  std::optional<std::string> agent_run_id;
  std::optional<TranscriptionOutputSummary> output_summary;

  bool operator==(const TranscriptionRecord&) const = default;
};

struct TranscriptionStore {
  std::string version;
  std::vector<TranscriptionRecord> records;

  bool operator==(const TranscriptionStore&) const = default;
};

const record::Record<TokenUsage>& describe(record::Tag<TokenUsage>);
const record::Record<TranscriptionOutputSummary>& describe(record::Tag<TranscriptionOutputSummary>);
const record::Record<TranscriptionRecord>& describe(record::Tag<TranscriptionRecord>);
const record::Record<TranscriptionStore>& describe(record::Tag<TranscriptionStore>);

}  // namespace config
