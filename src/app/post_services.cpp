#include "app/post_services.hpp"

#include "app/recall_services.hpp"

#include "account/member_gates.hpp"
#include "post/assistant_errors.hpp"
#include "post/voice_assistant.hpp"
#include "post/correction_decision.hpp"
#include "post/record_finalizers.hpp"
#include "post/voice_input.hpp"
#include "screenshot/capture.hpp"
#include "total_recall/activity_context.hpp"

using recording::AppHandle;

namespace post_services {

// How the account service reads its own agent errors.
class AccountMemberErrors final : public post::MemberErrors {
 public:
  std::optional<post::AssistantNotice> notification_from_failure(
      const agent::llm_client::CallFailure& failure, const std::optional<config::AuthState>& auth) const override {
    auto known = member_gates::member_agent_notification_from_failure(failure, auth);
    if (!known) return std::nullopt;
    return post::AssistantNotice{known->kind, known->payload};
  }
};

// The latest recall segment of the focused application, as the assistant's
// system prompt names it.
class TotalRecallPreflight final : public post::RecallPreflight {
 public:
  Result<std::optional<agent::context::TotalRecallSegmentHint>> total_recall_preflight(
      const std::filesystem::path& config_dir, std::int64_t now_ms,
      const std::optional<config::FocusInfo>& focus) const override {
    auto found = total_recall::activity_context::preflight_latest_segment_context(config_dir, now_ms, focus);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<agent::context::TotalRecallSegmentHint>();
    return std::optional(agent::context::TotalRecallSegmentHint{(*found)->segment_id, (*found)->candidate_count});
  }
};

// A pasted dictation is captured for screen recall 700 ms later (when recall is on).
// The capture waits its 700 ms as a delayed job of the shell's runtime.
class RecallPasteCapture final : public post::PasteCapture {
 public:
  explicit RecallPasteCapture(std::weak_ptr<recall_services::Recall> recall) : recall_(std::move(recall)) {}
  void spawn_paste_capture_event(const std::optional<config::FocusInfo>& target,
                                 std::string_view event) const override {
    if (auto running = recall_.lock()) running->spawn_paste_capture_event(target, event);
  }

 private:
  std::weak_ptr<recall_services::Recall> recall_;
};

post::PostHandle make_post_app(AppHandle app, platform::Desktop desktop,
                               std::shared_ptr<const ai::corrector::Corrector> corrector,
                               std::weak_ptr<recall_services::Recall> recall,
                               std::weak_ptr<agent::tool_calls::ToolPool> tool_pool,
                               std::shared_ptr<agent::approval::Desk> approval_desk,
                               std::shared_ptr<agent::read_policy::Keeper> read_places) {
  post::AssistantDeps assistant;
  assistant.read_places = std::move(read_places);
  assistant.member = std::make_shared<AccountMemberErrors>();
  assistant.recall = std::make_shared<TotalRecallPreflight>();
  assistant.tool_pool = std::move(tool_pool);
  assistant.approval_desk = std::move(approval_desk);
  post::Collaborators parts;
  parts.member_refiner = std::make_shared<post::CorrectorMemberRefiner>(corrector);
  parts.assistant = std::make_shared<post::VoiceAssistant>(std::move(assistant));
  parts.paste_capture = std::make_shared<RecallPasteCapture>(std::move(recall));
  return post::make_post_app(std::move(app), std::move(desktop), std::move(parts), std::move(corrector));
}

void RecordingAssistant::request_agent_cancel_feedback(const recording::RecordingApp& app,
                                                       std::string_view reason) const {
  post::request_agent_cancel_feedback(app, reason);
}

Result<std::filesystem::path> RecordingAssistant::capture_and_save_for_agent(
    std::optional<config::FocusInfo> focus, const std::filesystem::path& base_dir) const {
  if (!screen_capture_) return fail("Screen capture is not available");
  auto shot = screenshot::capture_and_save_for_agent(screen_capture_, base_dir, std::move(focus));
  if (!shot) return fail(shot.error().text());
  if (!shot->screenshot_path) return fail("The screenshot could not be saved");
  return base_dir / *shot->screenshot_path;
}

}  // namespace post_services
