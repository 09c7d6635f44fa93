#include "app/post_services.hpp"

#include "app/recall_services.hpp"

#include "account/member_gates.hpp"
#include "post/assistant_errors.hpp"
#include "post/voice_assistant.hpp"
#include "post/correction_decision.hpp"
#include "post/record_finalizers.hpp"
#include "post/voice_input.hpp"
#include "recording/recording_helpers.hpp"
#include "total_recall/activity_context.hpp"

using post::configured_asr_provider_and_model;
using post::finalize_current_voice_assistant_record_as_error;
using post::finalize_current_voice_input_record_as_empty;
using post::persist_voice_input_undo_snapshot_as_cancelled;
using recording::AppHandle;
using recording::RecordingServices;
using recording::VoiceInputUndoSnapshot;

namespace post_services {

namespace {

std::shared_ptr<const post::PostApp> find(const post::AppSlot& slot) { return slot->get().lock(); }

post::MemberErrorReader member_error_reader() {
  post::MemberErrorReader reader;
  reader.notification_from_error = [](std::string_view error, const std::optional<config::AuthState>& auth)
      -> std::optional<post::AssistantNotice> {
    auto known = member_gates::member_agent_notification_from_error(error, auth);
    if (!known) return std::nullopt;
    return post::AssistantNotice{known->kind, known->payload};
  };
  reader.unavailable_kind = [](const std::optional<config::AuthState>& auth) {
    return member_gates::member_unavailable_notification_type(auth);
  };
  reader.quota_payload = [] { return member_gates::member_agent_quota_notification_payload(); };
  return reader;
}

// The latest recall segment of the focused application, as the assistant's
// system prompt names it.
Result<std::optional<agent::context::TotalRecallSegmentHint>> total_recall_preflight(
    const std::filesystem::path& config_dir, std::int64_t now_ms, const std::optional<config::FocusInfo>& focus) {
  auto found = total_recall::activity_context::preflight_latest_segment_context(config_dir, now_ms, focus);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<agent::context::TotalRecallSegmentHint>();
  return std::optional(agent::context::TotalRecallSegmentHint{(*found)->segment_id, (*found)->candidate_count});
}

}  // namespace

post::PostHandle make_post_app(AppHandle app, platform::Desktop desktop, const post::AppSlot& slot,
                               std::shared_ptr<const ai::corrector::Corrector> corrector) {
  post::PostHooks hooks;
  hooks.refine_with_member_service = post::member_refinement_through_corrector(corrector);
  // A pasted dictation is captured for screen recall 700 ms later (when recall is on).
  hooks.spawn_paste_capture_event = [clock = desktop.clock](const std::optional<config::FocusInfo>& target,
                                                            std::string_view event) {
    recall_services::RecallDeps deps;
    deps.clock = clock;
    total_recall::spawn_paste_capture_event(recall_services::send_env(deps), target, event);
  };
  post::AssistantDeps assistant;
  assistant.member = member_error_reader();
  assistant.total_recall_preflight = total_recall_preflight;
  hooks.run_voice_assistant = post::voice_assistant_hook(std::move(assistant));
  auto made = post::make_post_app(std::move(app), std::move(desktop), std::move(hooks), std::move(corrector));
  slot->set(made);
  return made;
}

void add_to(RecordingServices& services, post::AppSlot slot) {
  services.finalize_current_voice_input_record_as_empty = [slot] {
    auto post = find(slot);
    if (!post) return;
    auto [provider, model] = configured_asr_provider_and_model(post->state());
    (void)finalize_current_voice_input_record_as_empty(post->recording(), std::move(provider), std::move(model),
                                                       std::nullopt);
  };
  services.finalize_current_voice_assistant_record_as_error = [slot](const std::string& message) {
    if (auto post = find(slot)) finalize_current_voice_assistant_record_as_error(post->recording(), message);
  };
  services.request_agent_cancel_feedback = [slot](std::string_view source) {
    if (auto post = find(slot)) post::request_agent_cancel_feedback(post->recording(), source);
  };
  services.persist_voice_input_undo_snapshot_as_cancelled = [slot](VoiceInputUndoSnapshot snapshot) {
    if (auto post = find(slot)) persist_voice_input_undo_snapshot_as_cancelled(post->recording(), snapshot);
  };
  // The assistant's screenshot is taken as its recording starts; the run
  // after recognition awaits it instead of capturing the screen again.
  services.start_voice_assistant_screenshot_prefetch = [slot](const std::string& trigger, bool use_screenshot,
                                                              std::optional<config::FocusInfo> focus) {
    if (auto post = find(slot))
      recording::start_voice_assistant_screenshot_prefetch(post->app, trigger, use_screenshot, std::move(focus));
  };
}

}  // namespace post_services
