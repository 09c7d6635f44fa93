#include "post/reply_delivery.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "agent/evidence.hpp"
#include "agent/run_persist.hpp"
#include "audio_format/audio_utils.hpp"
#include "base/edition.hpp"
#include "base/localized.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "base/visible_text.hpp"
#include "config/dir.hpp"
#include "history/output_paths.hpp"
#include "history/output_staging.hpp"
#include "history/transcription_records.hpp"
#include "input/attachment_paste.hpp"
#include "platform/input.hpp"
#include "post/assistant_errors.hpp"
#include "post/record_finalizers.hpp"
#include "post/target_window.hpp"
#include "recording/recording_events.hpp"
#include "recording/recording_helpers.hpp"
#include "shell/ui_utils.hpp"

namespace post {

namespace {

namespace types = agent::types;
using types::OutputMode;

constexpr std::chrono::milliseconds kBundleTextSettle{1200};
constexpr std::chrono::milliseconds kAttachmentPasteSettle{120};

bool blank(std::string_view text) { return unicode_text::trim(text).empty(); }

std::string_view focus_moved_text() {
  return edition::text("输入目标已变化：为避免粘贴到其他窗口，结果没有粘贴，请在此查看。",
                       "The window you spoke in is no longer in front, so the answer was not pasted into another "
                       "application. Here it is instead.");
}

// The delivery state of one request.
struct Delivery {
  std::string status = std::string(transcription_storage::kStatusSuccess);
  std::optional<std::string> error_message;
  std::string text_delivery;
  std::string attachment_delivery;
  std::optional<std::string> user_notice;
  bool text_ready = false;
  bool attachment_paste_triggered = false;
};

class Deliverer {
 public:
  Deliverer(const PostHandle& post, const types::AgentRunOutcome& outcome, const ReplyTarget& target)
      : post_(post), app_(post->recording()), outcome_(outcome), target_(target) {}

  void run();

 private:
  void show(std::string_view card, const std::string& text, std::string_view failure_line) {
    if (app_.shell == nullptr) return;
    if (auto shown = ui_utils::show_notification_window(*app_.shell, card, text, app_.aux_time()); !shown) {
      logging::warn(fmt::runtime(failure_line), shown.error());
    }
  }
  void emit(const types::AgentEvent& event) {
    if (app_.shell == nullptr) return;
    std::optional<std::string> run_id;
    if (!outcome_.run_id.empty()) run_id = outcome_.run_id;
    (void)app_.shell->emit(types::kAgentEventName,
                           types::agent_event_payload(event, types::AgentRunProfile::VoiceAssistant, run_id));
  }
  void completed(std::string text) { emit(types::event::Completed{std::move(text)}); }
  void failed(std::string text) { emit(types::event::Error{std::move(text)}); }
  bool restore_clipboard() const {
    return !post_->state().config->with([](config::AppConfig& c) { return c.save_transcription_to_clipboard; });
  }
  std::optional<config::FocusInfo> current_focus() const {
    if (!post_->desktop.focus) return std::nullopt;
    auto now = post_->desktop.focus->frontmost_focus();
    if (!now) return std::nullopt;
    return *now;
  }
  void error(std::string message, std::string_view card, std::string_view failure_line) {
    d_.status = std::string(transcription_storage::kStatusError);
    d_.error_message = message;
    show(card, message, failure_line);
    failed(std::move(message));
  }

  void paste_at_cursor();
  void reply_bundle();
  void finish();

  const PostHandle& post_;
  const recording::RecordingApp& app_;
  const types::AgentRunOutcome& outcome_;
  const ReplyTarget& target_;
  Delivery d_;
  std::string generated_text_;
  std::vector<transcription_output::OutputAttachmentDraft> attachments_;
};

void Deliverer::paste_at_cursor() {
  std::string text = agent::types::strip_full_wrapping_code_fence(outcome_.final_text).value_or(outcome_.final_text);
  if (agent::types::looks_like_non_paste_agent_notice(text)) {
    logging::info("[Agent] Paste response looked like status/analysis; routing to notify");
    show(kAgentNotifyCard, outcome_.final_text, "[Agent] Failed to show guarded notify notification: {}");
    completed(outcome_.final_text);
    return;
  }
  // The window judged here is the one the paste may reach once its turn in
  // the insertion line comes: a focus moved meanwhile gets nothing.
  const auto judged = judge_target_window(post_->desktop, target_.focus);
  const auto reader = judged.reader;
  if (judged.match == config::WindowMatch::Changed) {
    logging::info("[Agent] Target focus changed since the command; notifying instead of pasting");
    d_.user_notice = std::string(focus_moved_text());
    show(kAgentNotifyCard, outcome_.final_text, "[Agent] Failed to show focus-changed notification: {}");
    completed(outcome_.final_text);
    return;
  }
  // Where recall's capture looks after the paste: the window the command was
  // spoken in, else the one in front now.
  const auto paste_target = target_.focus ? target_.focus : current_focus();
  if (auto pasted = platform::input::paste_text(post_->desktop, text, restore_clipboard(), nullptr, reader); !pasted) {
    logging::error("[AI Chat] Failed to inject response: {}", pasted.error());
    if (auto copied = platform::input::set_clipboard_text(post_->desktop, text); !copied) {
      logging::warn("[AI Chat] Fallback clipboard write also failed: {}", copied.error());
      d_.text_delivery = "failed";
    } else {
      d_.text_delivery = "clipboard_ready";
    }
    d_.user_notice = std::string(edition::text("自动粘贴失败；结果已尽可能保留在剪贴板中。",
                                               "Automatic paste failed; the reply was kept on the clipboard when "
                                               "possible."));
    show(kAgentNotifyCard,
         text + std::string(edition::text("\n\n（自动粘贴失败，文字已复制到剪贴板，请手动粘贴。）",
                                          "\n\n(Auto-paste failed; the text has been copied to the clipboard — "
                                          "paste it manually.)")),
         "[AI Chat] Failed to show inject-failure notification: {}");
    return;
  }
  logging::info("[AI Chat] Successfully injected response");
  d_.text_delivery = "paste_triggered";
  if (post_->parts.paste_capture) {
    post_->parts.paste_capture->spawn_paste_capture_event(paste_target, "voice_assistant_paste");
  }
  completed(outcome_.final_text);
}

void Deliverer::reply_bundle() {
  Result<PreparedReplyBundle> prepared = fail("Agent returned ReplyBundle mode without bundle data");
  if (outcome_.reply_bundle) {
    auto dir = config::get_config_dir();
    prepared = dir ? prepare_reply_bundle_delivery(*dir, outcome_.final_text, *outcome_.reply_bundle)
                   : Result<PreparedReplyBundle>(fail(dir.error()));
  }
  if (!prepared) {
    logging::error("[Agent] ReplyBundle preflight rejected delivery: {}", prepared.error());
    d_.attachment_delivery = "failed";
    error(std::string(edition::text("知识附件无法安全准备。没有粘贴任何文字，也没有发送任何内容，请重试。",
                                    "The knowledge attachment could not be prepared safely. No text was pasted and "
                                    "nothing was sent. Please try again.")),
          kAgentNotifyErrorCard, "[Agent] Failed to show ReplyBundle preflight error: {}");
    return;
  }
  const bool text_present = !blank(prepared->text);
  std::string label;
  if (prepared->attachments.size() == 1) {
    label = prepared->attachments[0].display_name.empty() ? std::string(edition::text("知识附件", "knowledge attachment"))
                                                          : prepared->attachments[0].display_name;
  } else {
    label = localized::format_localized("{} 个附件", "{} attachments", std::to_string(prepared->attachments.size()));
  }
  const auto expected = target_.focus;
  const auto judged = judge_target_window(post_->desktop, expected);
  const auto reader = judged.reader;
  if (auto same = verify_reply_bundle_target_focus(expected, current_focus()); !same) {
    logging::warn("[Agent] ReplyBundle delivery skipped before text injection: {}", same.error());
    error(std::string(edition::text(
              "原输入目标已变化或无法确认。为避免粘贴到错误的窗口，没有插入任何文字或附件，也没有发送任何内容。请回到原输入框后重试。",
              "The original input target changed or could not be verified. To avoid pasting into the wrong window, "
              "no text or attachment was inserted and nothing was sent. Return to the original field and try "
              "again.")),
          kAgentNotifyWarningCard, "[Agent] Failed to show ReplyBundle focus warning: {}");
    return;
  }
  bool still_prepared = true;
  if (text_present) {
    const bool restore = restore_clipboard();
    if (auto pasted = platform::input::paste_text(post_->desktop, prepared->text, restore, nullptr, reader); !pasted) {
      logging::error("[Agent] ReplyBundle text injection failed: {}", pasted.error());
      if (auto copied = platform::input::set_clipboard_text(post_->desktop, prepared->text); !copied) {
        d_.text_delivery = "failed";
        error(std::string(edition::text("回复文字无法粘贴，剪贴板备用方案也失败了。附件组未准备，没有发送任何内容，请重试。",
                                        "The reply text could not be pasted and the clipboard fallback also "
                                        "failed. The attachment group was not prepared and nothing was sent. "
                                        "Please try again.")),
              kAgentNotifyErrorCard, "[Agent] Failed to show ReplyBundle text fallback: {}");
      } else {
        d_.text_delivery = "clipboard_ready";
        error(std::string(edition::text(
                  "回复文字无法自动粘贴，已复制到剪贴板。为避免覆盖它，附件组未准备。请手动粘贴文字后重试。没有发送任何内容。",
                  "The reply text could not be pasted automatically, so it was copied to the clipboard. To avoid "
                  "overwriting it, the attachment group was not prepared. Paste the text manually, then try again. "
                  "Nothing has been sent.")),
              kAgentNotifyWarningCard, "[Agent] Failed to show ReplyBundle text fallback: {}");
      }
      return;
    }
    if (!restore) (void)rt::sleep_for(kBundleTextSettle, {}, app_.aux_time());
    logging::info("[Agent] ReplyBundle text injected successfully");
    d_.text_delivery = "paste_triggered";
  }
  d_.text_ready = still_prepared;
  std::vector<std::filesystem::path> paths;
  for (const auto& a : prepared->attachments) paths.push_back(a.path);
  Status written = target_.write_attachments ? target_.write_attachments(paths)
                                             : Status(fail("no clipboard tool for files"));
  if (!written) {
    d_.attachment_delivery = "failed";
    logging::error("[Agent] ReplyBundle attachment clipboard write failed");
    error(text_present
              ? std::string(edition::text("回复文字已填入，但附件组无法复制到剪贴板。没有发送任何内容，请重试附件。",
                                          "The reply text was filled in, but the attachment group could not be "
                                          "copied to the clipboard. Nothing has been sent; please try the "
                                          "attachments again."))
              : std::string(edition::text("附件组无法复制到剪贴板。没有发送任何内容，请重试。",
                                          "The attachment group could not be copied to the clipboard. Nothing has "
                                          "been sent; please try again.")),
          kAgentNotifyErrorCard, "[Agent] Failed to show attachment clipboard error: {}");
    return;
  }
  d_.attachment_delivery = "clipboard_ready";
  (void)rt::sleep_for(kAttachmentPasteSettle, {}, app_.aux_time());
  // The window the text went to, judged with the focus above: the group
  // goes there or nowhere.
  auto shortcut = attachment_paste::trigger_attachment_paste_shortcut(post_->desktop, reader, expected, current_focus(),
                                                                      verify_reply_bundle_target_focus);
  if (shortcut) {
    d_.attachment_paste_triggered = true;
    d_.attachment_delivery = "paste_triggered";
    logging::info("[Agent] ReplyBundle attachment paste shortcut triggered");
    completed(std::string(edition::text("已自动粘贴回复文字和附件；没有发送任何内容",
                                        "Automatic paste was triggered for the reply text and attachments; nothing "
                                        "has been sent")));
    return;
  }
  logging::warn("[Agent] ReplyBundle attachment auto-paste skipped or failed: {}", shortcut.error());
  error(localized::format_localized(
            "附件“{}”未能自动粘贴，已保留在剪贴板。请确认光标仍在原输入框后手动粘贴；消息尚未发送。",
            "Attachment group “{}” could not be pasted automatically and remains on the clipboard. Put the cursor "
            "back in the original field and paste it manually. Nothing has been sent.",
            label),
        kAgentNotifyWarningCard, "[Agent] Failed to show attachment auto-paste fallback: {}");
}

config::TokenUsage token_usage(const types::SessionUsage& usage) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  config::TokenUsage out;
  out.prompt_tokens = static_cast<std::uint32_t>(std::min(usage.input_tokens, kMax));
  out.completion_tokens = static_cast<std::uint32_t>(std::min(usage.output_tokens, kMax));
  out.total_tokens = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{out.prompt_tokens} + out.completion_tokens, kMax));
  out.credits = usage.credits;
  return out;
}

void Deliverer::finish() {
  if (d_.user_notice == std::nullopt && d_.error_message) d_.user_notice = d_.error_message;
  std::string display = generated_text_;
  if (blank(display) && !attachments_.empty()) {
    display = localized::format_localized("已生成 {} 个输出附件", "Generated {} output attachment(s)",
                                          std::to_string(attachments_.size()));
  }
  if (outcome_.output_mode == OutputMode::ReplyBundle && !outcome_.run_id.empty()) {
    if (auto dir = config::get_config_dir()) {
      const bool failed = d_.status != transcription_storage::kStatusSuccess || !d_.attachment_paste_triggered;
      const std::size_t count = outcome_.reply_bundle ? outcome_.reply_bundle->attachments.size() : 0;
      if (auto kept = agent::run_persist::record_reply_bundle_delivery_outcome(*dir, outcome_.run_id, failed, count,
                                                                               d_.text_ready);
          !kept) {
        logging::warn("[Agent] Failed to persist ReplyBundle delivery outcome");
      }
    }
  }
  const bool idle = recording::leave_for_idle(app_, recording::IdleReason::Finished);
  if (idle) recording_detail::hide_overlay(app_);
  spawn_agent_log_hide(app_);

  const VoiceAssistantRequest& request = *target_.request;
  transcription_storage::ProcessingSteps steps;
  if (outcome_.usage.input_tokens != 0 || outcome_.usage.output_tokens != 0) steps.ai_token_usage = token_usage(outcome_.usage);
  steps.ai_duration_ms = recording_detail::elapsed_ms(target_.agent_start, app_.time().now());
  steps.ai_model = target_.model;
  steps.asr_provider = request.asr_provider;
  steps.asr_model = request.asr_model;
  steps.asr_duration_ms = request.asr_duration_ms;
  std::optional<std::string> run_id;
  if (!outcome_.run_id.empty()) run_id = outcome_.run_id;

  if (target_.record_id) {
    transcription_storage::VoiceAssistantResult result;
    result.text = display;
    result.status = d_.status;
    result.error_message = d_.error_message;
    result.metadata.steps = steps;
    result.metadata.screenshot_path = outcome_.screenshot_path;
    result.metadata.agent_run_id = run_id;
    transcription_output::TranscriptionOutputDraft draft;
    draft.delivery = {generated_text_, types::output_mode_name(outcome_.output_mode), d_.text_delivery,
                      d_.attachment_delivery, "unknown", d_.user_notice};
    draft.attachments = attachments_;
    result.output = std::move(draft);
    auto updated = transcription_storage::update_voice_assistant_record_if_processing(*app_.history, *target_.record_id,
                                                                                      std::move(result));
    if (!updated) {
      logging::error("[AI Chat] Failed to finalize voice assistant record: {}", updated.error());
    } else if (*updated) {
      post_detail::announce_record(app_, recording_events::kTranscriptionUpdated, **updated);
      logging::info("[AI Chat] Voice assistant record finalized: {}", *target_.record_id);
    }
    recording::clear_current_voice_assistant_record_id(*app_.session, *target_.record_id);
    return;
  }
  if (d_.status != transcription_storage::kStatusSuccess) {
    logging::warn("[AI Chat] Skipped fallback success record for failed desktop delivery");
    return;
  }
  auto wav = audio_utils::pcm16_to_wav(request.samples, transcription_storage::kAudioSampleRate);
  if (!wav || wav->empty()) return;
  transcription_storage::NewTranscription record;
  record.wav = std::move(*wav);
  record.result.text = display;
  record.result.original_text = request.transcript;
  record.result.steps = steps;
  record.record_type = std::string(transcription_storage::kRecordTypeVoiceAssistant);
  record.screenshot_path = outcome_.screenshot_path;
  record.agent_run_id = run_id;
  record.focus_info = target_.focus;
  auto saved = transcription_storage::save_transcription(*app_.history, std::move(record));
  if (!saved) {
    logging::error("[AI Chat] Failed to save transcription: {}", saved.error());
    return;
  }
  post_detail::announce_record(app_, recording_events::kTranscriptionAdded, *saved);
  logging::info("[AI Chat] Voice assistant record saved: {}", saved->id);
}

void Deliverer::run() {
  recording_detail::abort_task_in(app_.session->processing_timeout_task);
  const auto& bundle = outcome_.reply_bundle;
  const auto& outputs = outcome_.generated_outputs;
  const bool output_is_the_answer = std::ranges::any_of(outputs, &types::GeneratedOutput::retained);
  if (bundle && bundle->result_text) {
    generated_text_ = *bundle->result_text;
  } else if (!output_is_the_answer) {
    generated_text_ = outcome_.final_text;
  }
  if (blank(generated_text_)) {
    d_.text_delivery = "not_applicable";
  } else {
    d_.text_delivery = bundle && bundle->text_already_delivered ? "already_delivered" : "not_attempted";
  }
  for (const auto& output : outputs) {
    transcription_output::OutputAttachmentDraft draft;
    draft.source = transcription_output::GeneratedFileSource{output.path};
    draft.display_name = output.file_name.empty() ? std::filesystem::path(output.path).filename().string()
                                                  : output.file_name;
    draft.media_type = output.media_type;
    draft.kind = "image";
    draft.size_bytes = output.size_bytes;
    attachments_.push_back(std::move(draft));
  }
  if (bundle) {
    for (const auto& a : bundle->attachments) {
      transcription_output::OutputAttachmentDraft draft;
      draft.source = transcription_output::KnowledgeAssetSource{a.candidate.relative_path};
      draft.display_name = a.candidate.display_name;
      draft.media_type = a.candidate.media_type;
      draft.kind = a.candidate.kind;
      draft.size_bytes = a.candidate.size;
      attachments_.push_back(std::move(draft));
    }
  }
  // An answer image that should be on the clipboard and is not: the record
  // keeps it, and says so.
  const bool image_not_copied = std::ranges::any_of(
      outputs, [](const types::GeneratedOutput& o) { return o.retained && o.clipboard_wanted && !o.copied; });
  if (image_not_copied) {
    d_.user_notice = std::string(edition::text("图片已生成，但无法复制到剪贴板。保留的输出可在此记录的详情中查看。",
                                               "The image was generated, but it could not be copied to the "
                                               "clipboard. Retained output is available in this record's details."));
  }
  if (image_not_copied && !attachments_.empty()) {
    d_.attachment_delivery = "failed";
  } else if (attachments_.empty()) {
    d_.attachment_delivery = "not_applicable";
  } else {
    d_.attachment_delivery = std::ranges::any_of(outputs, &types::GeneratedOutput::copied) ? "clipboard_ready"
                                                                                          : "not_attempted";
  }

  switch (outcome_.output_mode) {
    case OutputMode::PasteAtCursor:
      paste_at_cursor();
      break;
    case OutputMode::ReplyBundle:
      reply_bundle();
      break;
    case OutputMode::Notify:
      logging::info("[Agent] Successful notify mode: silent");
      completed(outcome_.final_text);
      break;
    case OutputMode::NotifyWarning:
    case OutputMode::NotifyError:
      logging::info("[Agent] Warning/error notify mode: not injecting text");
      show(outcome_.output_mode == OutputMode::NotifyWarning ? kAgentNotifyWarningCard : kAgentNotifyErrorCard,
           outcome_.final_text, "[Agent] Failed to show notify notification: {}");
      completed(outcome_.final_text);
      break;
  }
  // The bundle's group went in, but a generated file of the run did not.
  if (outcome_.output_mode == OutputMode::ReplyBundle && d_.attachment_delivery == "paste_triggered" &&
      !std::ranges::all_of(outputs, &types::GeneratedOutput::copied)) {
    d_.attachment_delivery = "partial";
  }
  finish();
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return std::ranges::equal(a.lexically_normal(), b.lexically_normal());
}

}  // namespace

Result<PreparedReplyBundle> prepare_reply_bundle_delivery(const std::filesystem::path& config_dir,
                                                          std::string_view terminal_text,
                                                          const agent::types::ReplyBundle& bundle) {
  if (bundle.text != terminal_text) return fail("ReplyBundle text differs from the Agent terminal text");
  if (bundle.attachments.empty()) return fail("ReplyBundle must contain at least one attachment");
  if (bundle.attachments.size() > kMaxReplyBundleAttachments) {
    return fail(localized::fill_placeholder("ReplyBundle supports at most {} attachments",
                                            std::to_string(kMaxReplyBundleAttachments)));
  }
  PreparedReplyBundle out;
  for (const auto& attachment : bundle.attachments) {
    const auto& chosen = attachment.candidate;
    auto now = transcription_output::resolve_knowledge_asset(config_dir, chosen.relative_path);
    if (!now) return fail(std::move(now.error().message));
    if (!same_path(now->path, chosen.absolute_path) || now->size_bytes != chosen.size ||
        now->mime_type != chosen.media_type) {
      return fail("Knowledge attachment changed after Agent selection");
    }
    for (const auto& seen : out.attachments) {
      if (same_path(seen.path, now->path)) return fail("ReplyBundle contains the same attachment more than once");
    }
    out.attachments.push_back({now->path, chosen.display_name});
  }
  out.text = agent::types::strip_full_wrapping_code_fence(bundle.text).value_or(bundle.text);
  if (!blank(out.text) && agent::types::looks_like_non_paste_agent_notice(out.text)) {
    return fail("ReplyBundle body looks like an Agent status report");
  }
  return out;
}

Status verify_reply_bundle_target_focus(const std::optional<config::FocusInfo>& expected,
                                        const std::optional<config::FocusInfo>& current) {
  switch (config::match_window(expected, current)) {
    case config::WindowMatch::Same:
      return {};
    case config::WindowMatch::Unknown:
      return fail("ReplyBundle delivery skipped because the original target focus could not be verified");
    case config::WindowMatch::Changed:
      break;
  }
  return fail("ReplyBundle delivery skipped because the target window changed");
}

void deliver_agent_reply(const PostHandle& post, const agent::types::AgentRunOutcome& outcome,
                         const ReplyTarget& target) {
  // The answer goes into another application as it reads: what draws as
  // nothing (a model can hide a key in it after the visible words) is left
  // out of the paste, the clipboard, the card and the record alike.
  agent::types::AgentRunOutcome shown = outcome;
  shown.final_text = visible_text::for_another_application(outcome.final_text);
  if (shown.reply_bundle) {
    shown.reply_bundle->text = visible_text::for_another_application(outcome.reply_bundle->text);
  }
  Deliverer(post, shown, target).run();
}

}  // namespace post
