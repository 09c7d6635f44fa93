#include "total_recall/voice_drafts.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "base/fs_util.hpp"
#include "base/json_input.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "config/history_records.hpp"
#include "total_recall/capture_trigger.hpp"

namespace total_recall::learning_detail {
namespace fs = std::filesystem;

namespace {

std::optional<std::string_view> draft_source(CaptureTrigger trigger) {
  if (trigger == CaptureTrigger::VoiceInputPaste) return "voice_input";
  if (trigger == CaptureTrigger::VoiceAssistantPaste) return "voice_assistant";
  return std::nullopt;
}

std::optional<config::TranscriptionStore> read_transcription_store(const fs::path& config_dir) {
  auto text = fs_util::read_file_if_exists(config_dir / "transcriptions.json", json_input::kHistoryFile.max_bytes);
  if (!text) {
    logging::warn("[TotalRecall] Failed to read transcription store for voice draft evidence: {}", text.error());
    return std::nullopt;
  }
  if (!*text) return std::nullopt;
  auto store = config::record::from_text<config::TranscriptionStore>(**text);
  if (!store) {
    logging::warn("[TotalRecall] Failed to parse transcription store for voice draft evidence: {}", store.error());
    return std::nullopt;
  }
  return std::move(*store);
}

std::optional<std::int64_t> reference_time_ms(const config::TranscriptionRecord& record, std::string_view source) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (record.timestamp > kMax / 1000 || record.timestamp < std::numeric_limits<std::int64_t>::min() / 1000) {
    return std::nullopt;
  }
  std::int64_t ms = record.timestamp * 1000;
  if (source == "voice_assistant" && record.ai_duration_ms) {
    if (*record.ai_duration_ms > static_cast<std::uint64_t>(kMax) || ms > kMax - static_cast<std::int64_t>(*record.ai_duration_ms)) {
      return std::nullopt;
    }
    ms += static_cast<std::int64_t>(*record.ai_duration_ms);
  }
  return ms;
}

std::uint64_t distance(std::int64_t a, std::int64_t b) {
  return a > b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
               : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

// The history record each voice paste of `events` inserted, in event order:
// the nearest successful record of the paste's kind within the window, each
// record for one paste at most; a paste with two records equally near gets
// none.
std::vector<std::pair<const TotalRecallEvent*, const config::TranscriptionRecord*>> match_draft_records(
    const config::TranscriptionStore& store, std::span<const TotalRecallEvent> events) {
  std::vector<std::pair<const TotalRecallEvent*, const config::TranscriptionRecord*>> out;
  std::set<std::string> used;
  for (const auto& event : events) {
    auto source = draft_source(event.trigger);
    if (!source) continue;
    const config::TranscriptionRecord* best = nullptr;
    std::uint64_t best_distance = 0;
    bool tied = false;
    for (const auto& record : store.records) {
      if (used.contains(record.id) || record.status != "success" || record.record_type != *source) continue;
      if (unicode_text::trim(record.text).empty()) continue;
      auto at = reference_time_ms(record, *source);
      if (!at) continue;
      const std::uint64_t d = distance(*at, event.timestamp_ms);
      if (d > static_cast<std::uint64_t>(kVoiceDraftWindowMs)) continue;
      if (!best || d < best_distance) {
        best = &record;
        best_distance = d;
        tied = false;
      } else if (d == best_distance) {
        tied = true;
      }
    }
    // Two records equally near: neither is known to be this paste's draft.
    if (!best || tied) continue;
    used.insert(best->id);
    out.emplace_back(&event, best);
  }
  return out;
}

}  // namespace

std::vector<VoiceDraftRecord> voice_draft_records(const fs::path& config_dir, std::span<const TotalRecallEvent> events) {
  std::vector<VoiceDraftRecord> out;
  if (!std::any_of(events.begin(), events.end(), [](const auto& e) { return draft_source(e.trigger).has_value(); })) {
    return out;
  }
  auto store = read_transcription_store(config_dir);
  if (!store || store->records.empty()) return out;
  for (const auto& [event, record] : match_draft_records(*store, events)) {
    // Only a dictation recognised and then corrected is evidence of a
    // correction: an assistant's record keeps the spoken request beside the
    // answer, and the two are not the recognised and the pasted text.
    std::optional<std::string> recognised;
    if (record->record_type == "voice_input") recognised = record->original_text;
    out.push_back({event->id, record->id, std::move(recognised), record->text});
  }
  return out;
}

}  // namespace total_recall::learning_detail
