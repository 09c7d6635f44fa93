#include "total_recall/learning_inputs.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "base/digest.hpp"
#include "base/fs_util.hpp"
#include "base/json_input.hpp"
#include "base/localized.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "config/history_records.hpp"
#include "config/llm_catalog.hpp"
#include "total_recall/capture_trigger.hpp"
#include "total_recall/learning_outcomes.hpp"
#include "total_recall/voice_drafts.hpp"

namespace total_recall::learning_detail {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json learning_event_json(const TotalRecallEvent& e) {
  return {{"app", e.app},
          {"capture_role", e.capture_role},
          {"conversation_key", e.conversation_key ? json(*e.conversation_key) : json(nullptr)},
          {"draft_related", e.draft_related},
          {"id", e.id},
          {"timestamp_ms", e.timestamp_ms},
          {"trigger", std::string(display_name(e.trigger))},
          {"window", e.window ? json(*e.window) : json(nullptr)}};
}

json episode_json(const LearningTarget& target, std::span<const TotalRecallEvent> events,
                  std::span<const TotalRecallEvent> images, std::span<const VoiceDraftEvidence> drafts) {
  json out = json::object();
  json list = json::array();
  for (const auto& e : events) list.push_back(learning_event_json(e));
  json evidence = json::array();
  for (std::size_t i = 0; i < images.size(); ++i) {
    evidence.push_back({{"event_id", images[i].id},
                        {"image_index", i + 1},
                        {"trigger", std::string(display_name(images[i].trigger))}});
  }
  json voice = json::array();
  for (const auto& d : drafts) {
    voice.push_back({{"draft_text", d.draft_text}, {"event_id", d.event_id}, {"record_id", d.record_id},
                     {"truncated", d.truncated}});
  }
  out["events"] = std::move(list);
  out["events_total"] = events.size();
  out["image_evidence"] = std::move(evidence);
  out["segment_id"] = target.id;
  out["time_range"] = {{"end_ms", target.end_ms}, {"start_ms", target.start_ms}};
  out["voice_drafts"] = std::move(voice);
  return out;
}

}  // namespace

Result<std::string> episode_json_text(const LearningTarget& target, std::span<const TotalRecallEvent> events,
                                      std::span<const TotalRecallEvent> images,
                                      std::span<const VoiceDraftEvidence> drafts) {
  try {
    return episode_json(target, events, images, drafts).dump(2, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail(fmt::format("Failed to serialize learning episode: {}", e.what()));
  }
}

Result<std::string> read_episode_for_learning_agent(const fs::path& config_dir, const LearningTarget& target) {
  auto events = matching_events(config_dir, target);
  if (!events) return fail(events.error());
  const auto chosen = select_learning_screenshots(*events);
  const auto drafts = voice_drafts_for_events(config_dir, *events);
  return episode_json_text(target, *events, chosen, drafts);
}

std::vector<VoiceDraftEvidence> voice_drafts_for_events(const fs::path& config_dir,
                                                        std::span<const TotalRecallEvent> events) {
  std::vector<VoiceDraftEvidence> out;
  for (auto& record : voice_draft_records(config_dir, events)) {
    const std::string text(unicode_text::trim(record.inserted));
    VoiceDraftEvidence draft{std::move(record.event_id), std::move(record.record_id), text, false};
    if (unicode_text::count_chars(text) > kMaxVoiceDraftChars) {
      draft.draft_text = unicode_text::cut_chars(text, kMaxVoiceDraftChars, "");
      draft.truncated = true;
    }
    out.push_back(std::move(draft));
  }
  return out;
}

std::vector<LearningEvidenceImage> learning_evidence_images(std::span<const LoadedEvidence> images) {
  std::vector<LearningEvidenceImage> out;
  for (const auto& image : images) {
    const auto& e = image.event;
    out.push_back({image.data_base64,
                   fmt::format("Total Recall evidence: event_id={} trigger={} time_ms={} role={}", e.id,
                               display_name(e.trigger), e.timestamp_ms, e.capture_role),
                   e.screenshot_path});
  }
  return out;
}

std::optional<LoadedEvidence> load_event_image_for_learning(const fs::path& config_dir, const TotalRecallEvent& event) {
  auto bytes = timeline::read_image(config_dir, event.screenshot_path);
  if (!bytes || bytes->empty()) return std::nullopt;
  return LoadedEvidence{event, digest::base64(*bytes)};
}

namespace {

// The member learning model's failures by the service's code (compared
// without ASCII case) and the gateway's status; first match wins.
struct MemberSentence {
  std::string_view code;
  std::optional<std::uint16_t> status;
  std::string_view text;
};
constexpr std::string_view kSessionExpired = "Your member session expired. Please sign in again and retry.";
constexpr std::string_view kNotIncluded = "The member learning model is not included in your current membership.";
constexpr std::string_view kCreditsUsedUp =
    "Your agent execution credits are used up. Please top up or wait for the next period.";
constexpr std::string_view kMemberTimedOut = "The model response timed out. Please try again later.";
constexpr std::string_view kMemberUnavailable = "The model service is temporarily unavailable. Please try again later.";
constexpr MemberSentence kMemberSentences[] = {
    {"no_session", std::nullopt, kSessionExpired},
    {"authentication_error", std::nullopt, kSessionExpired},
    {"total_recall_not_approved", std::nullopt,
     "The member learning model is available after Total Recall access is approved."},
    {"tier_required", std::nullopt, kNotIncluded},
    {"forbidden", std::nullopt, kNotIncluded},
    {"credit_quota_exceeded", std::nullopt, kCreditsUsedUp},
    {"insufficient_quota", std::nullopt, kCreditsUsedUp},
    {"rate_limit_exceeded", std::nullopt, "Too many requests. Please try again later."},
    {"upstream_timeout", 504, kMemberTimedOut},
    {"upstream_error", 502, kMemberUnavailable},
};

}  // namespace

std::string learning_agent_error_for_display(std::string_view provider, std::string_view error,
                                             const std::optional<FailedModelCall>& model) {
  if (provider != config::llm_catalog::kMemberProviderId) {
    return localized::localize_error_message(error, "Memory learning failed. Please try again");
  }
  if (model) {
    const std::string code = unicode_text::ascii_lower(model->provider_code.value_or(""));
    for (const auto& row : kMemberSentences) {
      if (!code.empty() && row.code == code) return std::string(row.text);
    }
    for (const auto& row : kMemberSentences) {
      if (row.status && row.status == model->status) return std::string(row.text);
    }
  }
  return "The member model is temporarily unavailable. Please try again later.";
}

}  // namespace total_recall::learning_detail
