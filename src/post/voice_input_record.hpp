#pragma once
// The history entries a dictation leaves: the finished record (the recording's
// protected record completed, or a new one with the audio), the protected
// empty record of a long recording that gave no text, and the error record of
// a failed recognition. Each is announced to the main window. Runs on the
// handling's task; the history serialises the writes.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "config/history_records.hpp"
#include "post/post_context.hpp"

namespace post {

// What the voice-input branch fixed and produced, for its record.
struct VoiceInputOutcome {
  std::string final_text;  // what was inserted (or was to be)
  // Fixed before the correction: the server's recognised text, else the event's text.
  std::string original_candidate;
  std::optional<std::string> ai_corrected_text;
  std::optional<config::TokenUsage> token_usage;
  std::optional<std::uint64_t> ai_duration_ms;
  std::optional<std::string> ai_model;
  bool ai_enabled = false;
  bool server_correction = false;
  bool inserted = false;  // an insertion ran (and so returned the state to idle)
  // Set when correction was meant to run and did not: why, in the user's
  // language. The record keeps it as its message and a card says it.
  std::optional<std::string> correction_failure;
  // Set when part of a typed text had to go in another way: what happened,
  // in the user's language, for the record.
  std::optional<std::string> insertion_note;
  // The text stopped short of the window it was for: the user is told on a
  // card as well (not when the program ends).
  bool insertion_stopped = false;
  // The keyboard layout changed before the window had read the keys typed:
  // the note says to check the text, on a card as well.
  bool layout_changed = false;
  // Copied when the branch started: the slot keeps its id.
  std::optional<std::string> record_id;
  std::optional<config::FocusInfo> recording_focus;
};

// Whether the record keeps `original_text`: correction was on, the server
// corrected, or the text changed on the way.
bool keeps_original_text(const VoiceInputOutcome& outcome);

// Completes the protected record or saves a new one; a blank final text closes
// the protected record as empty instead. Returns the state to idle when no
// insertion did.
void write_voice_input_record(const PostApp& post, const VoiceInputOutcome& outcome, const Measured& measured,
                              std::span<const std::int16_t> samples);

// A long recording without text keeps its audio as an "empty" record.
void create_protected_empty_record(const PostApp& post, const Measured& measured,
                                   std::span<const std::int16_t> samples);

// The record of a failed recognition, with its audio; a failed save is dropped.
void save_error_record(const PostApp& post, const std::string& message, std::span<const std::int16_t> samples);

}  // namespace post
