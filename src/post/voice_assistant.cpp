#include "post/voice_assistant.hpp"

#include <nlohmann/json.hpp>

#include <future>

#include "agent/codex/model.hpp"
#include "agent/compaction_limits.hpp"
#include "agent/context.hpp"
#include "agent/read_policy.hpp"
#include "agent/registry.hpp"
#include "agent/run_persist.hpp"
#include "agent/tools/clipboard.hpp"
#include "ai/correction_client.hpp"
#include "audio_format/audio_utils.hpp"
#include "base/digest.hpp"
#include "base/edition.hpp"
#include "base/fs_util.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "config/dir.hpp"
#include "config/store/ai_presets.hpp"
#include "config/store/provider_accessors.hpp"
#include "history/transcription_records.hpp"
#include "post/assistant_approval.hpp"
#include "post/correction_decision.hpp"
#include "post/record_finalizers.hpp"
#include "post/reply_delivery.hpp"
#include "recording/agent_host.hpp"
#include "recording/recording_events.hpp"
#include "recording/recording_flow.hpp"
#include "recording/recording_helpers.hpp"

namespace post {

namespace {

using agent::types::AgentRunConfig;
using Kind = ai::corrector::CorrectorProvider;
namespace context = agent::context;

constexpr std::size_t kMaxScreenshotBytes = 32u << 20;

std::string default_model(std::string_view id, Kind kind) {
  if (kind == Kind::QuenlarkMember) return std::string(recording::kMemberAssistantDefaultModel);
  return default_correction_model_for_provider(std::nullopt, kind);
}

std::string default_endpoint(std::string_view id) {
  const auto presets = config::ai_correction::default_ai_providers();
  if (const auto* slot = config::ai_correction::find_provider_slot(presets, id); slot && *slot && (*slot)->endpoint) {
    return *(*slot)->endpoint;
  }
  return {};
}

// The default when there is nothing: the gates' card, else "no model".
AssistantModel absent(std::string provider, std::optional<std::string> kind = std::nullopt) {
  AssistantModel out;
  out.provider_id = std::move(provider);
  out.notice_kind = kind ? std::move(kind) : std::optional<std::string>(std::string(kLlmNotConfiguredCard));
  return out;
}

std::string member_missing_session_kind(const config::AppConfig& config) {
  if (!config.auth) return std::string(kMemberLoginRequiredCard);
  if (config.auth->membership && config.auth->membership->hasEverBeenMember.value_or(false)) {
    return std::string(kMemberExpiredCard);
  }
  return std::string(kMemberRequiredCard);
}

struct Screenshot {
  context::ScreenContextStatus status = context::ScreenContextStatus::NoScreenshot;
  std::optional<agent::types::ContextImage> image;
  // The same shot for the agent's own screenshot reading.
  std::optional<agent::types::ScreenshotRecord> record;
};

// The screen at the key press; the run goes on without one when the capture
// fails or takes too long (a real capture's time, bounded).
Screenshot take_screenshot(const PostHandle& post, const std::optional<config::FocusInfo>& focus,
                           const std::filesystem::path& config_dir, const std::optional<std::string>& record_id,
                           const AssistantDeps& deps) {
  const recording::RecordingApp& app = post->recording();
  Screenshot out;
  std::shared_future<Result<std::filesystem::path>> pending;
  if (auto started = recording::take_voice_assistant_screenshot_prefetch(*app.session)) {
    logging::info("[AI Chat] Reusing recording-start screenshot prefetch");
    pending = std::move(*started);
  } else {
    pending = recording::spawn_assistant_screenshot(post->app, focus, config_dir);
  }
  if (pending.wait_for(deps.screenshot_limit) != std::future_status::ready) {
    logging::warn("[Agent] Eager screenshot prefetch timed out (3s)");
    return out;
  }
  const auto& shot = pending.get();
  if (!shot) {
    logging::warn("[Agent] Eager screenshot capture failed: {}", shot.error());
    return out;
  }
  auto bytes = fs_util::read_file(*shot, kMaxScreenshotBytes);
  if (!bytes) {
    logging::warn("[Agent] Eager screenshot capture failed: {}", bytes.error());
    return out;
  }
  out.status = focus ? context::ScreenContextStatus::WindowScreenshot : context::ScreenContextStatus::FullScreenScreenshot;
  out.image = agent::types::ContextImage{digest::base64(*bytes), "current screen at voice-key press", shot->string()};
  out.record = agent::types::ScreenshotRecord{out.image->data_base64, shot->string(), !focus};
  if (record_id) {
    auto attached =
        transcription_storage::attach_voice_assistant_screenshot_context(*app.history, *record_id, shot->string());
    if (!attached) {
      logging::warn("[Agent] Failed to attach eager screenshot to voice assistant record {}: {}", *record_id,
                    attached.error());
    } else if (*attached) {
      post_detail::announce_record(app, recording_events::kTranscriptionUpdated, **attached);
    }
  }
  logging::info("[Agent] Eager screenshot: attached");
  return out;
}

bool screenshot_enabled(const config::AppConfig& config) {
  if (!config.ai || !config.ai->input_assistant) return true;
  return config.ai->input_assistant->use_screenshot.value_or(true);
}

}  // namespace

// The pending record with the audio, so that nothing the user said is lost
// whatever happens to the run.
std::optional<std::string> create_voice_assistant_pending_record(const recording::RecordingApp& app,
                                                 const VoiceAssistantRequest& request) {
  auto wav = audio_utils::pcm16_to_wav(request.samples, transcription_storage::kAudioSampleRate);
  if (!wav) {
    logging::error("[AI Chat] Failed to convert audio to WAV for pending record: {}", wav.error());
    return std::nullopt;
  }
  if (wav->empty()) return std::nullopt;
  transcription_storage::VoiceAssistantRequest pending;
  pending.wav = std::move(*wav);
  pending.asr_provider = request.asr_provider;
  pending.asr_model = request.asr_model;
  pending.asr_duration_ms = request.asr_duration_ms;
  pending.voice_instruction = request.transcript;
  pending.focus_info = app.session->session_focus_info();
  auto created = transcription_storage::create_voice_assistant_processing_record(*app.history, std::move(pending));
  if (!created) {
    logging::error("[AI Chat] Failed to create voice assistant pending record: {}", created.error());
    return std::nullopt;
  }
  app.session->assistant.current_voice_assistant_record_id->set(created->id);
  post_detail::announce_record(app, recording_events::kTranscriptionAdded, *created);
  return created->id;
}

std::uint64_t read_file_limit_for_context_window(std::uint64_t window) {
  if (window < 128000) return 24000;
  if (window < 200000) return 80000;
  return 120000;
}

AssistantModel resolve_assistant_model(const config::AppConfig& config, const std::optional<std::string>& session_token,
                                       const std::optional<std::string>& member_kind) {
  if (member_kind) {
    logging::warn("[AI Chat] Selected member model blocked by membership state: {}", *member_kind);
    return absent(config::get_selected_input_assistant_provider(config).value_or(""), member_kind);
  }
  auto id = config::get_input_assistant_provider(config);
  if (!id) {
    logging::warn("[AI Chat] No AI provider configured, falling back to normal injection");
    return absent("");
  }
  auto kind = Kind::from_str(*id);
  if (!kind) {
    logging::warn("[AI Chat] Invalid provider '{}': {}, falling back to normal injection", *id, kind.error());
    return absent(*id);
  }
  if (*kind == Kind::Quenlark) {
    logging::warn("[AI Chat] Quenlark provider does not support AI chat, falling back to normal injection");
    return absent(*id);
  }
  std::string model = config::get_input_assistant_model(config, *id).value_or(default_model(*id, *kind));
  std::optional<std::string> key;
  const bool keyless = config::llm_catalog::canonical_row(kind->value).key == config::llm_catalog::Key::None;
  if (*kind == Kind::QuenlarkMember) {
    if (!session_token) {
      logging::warn("[AI Chat] QuenlarkMember session token missing, will show member notification");
      return absent(*id, member_missing_session_kind(config));
    }
    key = session_token;
  } else if (!keyless) {
    key = config::get_provider_api_key(config, *id);
    if (!key) {
      logging::warn("[AI Chat] No API key configured for provider {}, falling back to normal injection", *id);
      return absent(*id);
    }
  }
  AgentRunConfig run;
  static_cast<config::llm_catalog::ModelEndpoint&>(run) = config::model_endpoint(
      config, *id, config::get_provider_endpoint(config, *id).value_or(default_endpoint(*id)), std::move(model),
      std::move(key));
  if (*kind == Kind::LocalCodex) {
    run.codex_auth_mode = config::get_local_codex_auth_mode(*id);
    run.codex_proxy = config::get_local_codex_proxy_settings(config);
    if (auto controls = agent::codex_runtime::resolve_input_assistant_local_codex_controls(config, *id, run.model)) {
      run.codex_reasoning_effort = controls->reasoning_effort;
      run.codex_service_tier = controls->service_tier;
    }
  }
  AssistantModel out;
  out.provider_id = *id;
  out.config = std::move(run);
  return out;
}

Result<std::string> test_assistant_model(const config::AppConfig& config, const std::optional<std::string>& session_token,
                                         std::string_view context, std::string_view question,
                                         const agent::llm_client::CallEnv& env) {
  AssistantModel model = resolve_assistant_model(config, session_token, std::nullopt);
  if (!model.config) return fail(voice_assistant_error_message(*model.notice_kind, std::nullopt));
  const AgentRunConfig& c = *model.config;
  std::vector<nlohmann::json> messages;
  if (!unicode_text::trim(context).empty()) messages.push_back({{"role", "system"}, {"content", context}});
  messages.push_back({{"role", "user"}, {"content", question}});
  const std::vector<nlohmann::json> tools;
  agent::llm_client::LlmRequest request = agent::llm_client::request_to(c);
  request.messages = &messages;
  request.tools = &tools;
  auto reply = agent::llm_client::call_with_tools(request, nullptr, env);
  if (!reply) return fail(provider_error_user_message(reply.error()));
  auto text = agent::llm_client::extract_content(*reply);
  if (!text || unicode_text::trim(*text).empty()) return fail(std::string(agent::runner::kNoAnswerText));
  return *text;
}

namespace {

constexpr std::string_view kScreenWithdrawnZh = "运行中关闭了截图权限，助手已停止，屏幕内容没有再发送";
constexpr std::string_view kScreenWithdrawnEn =
    "Screenshots were switched off while the assistant ran, so it stopped and sent nothing more";
constexpr std::string_view kModelWithdrawnZh = "运行中更改了助手的模型设置或登录状态，助手已停止，没有再向原来的模型发送内容";
constexpr std::string_view kModelWithdrawnEn =
    "The assistant's model settings or sign-in changed while it ran, so it stopped and sent nothing more to the "
    "model it began with";

// A run goes on only while the settings it began under still hold: the same
// provider, address, model and key (a sign-out takes the member's key), and
// the screen while the run began with it. Read from the settings in force
// each time it is asked.
class AssistantPremise final : public agent::types::RunPremise {
 public:
  AssistantPremise(const config::AppState& state, std::string provider_id, const AgentRunConfig& run, bool screen)
      : state_(state), provider_id_(std::move(provider_id)), endpoint_(run), screen_(screen) {}

  std::optional<std::string> withdrawn() const override {
    const config::AppConfig now = state_.config_snapshot();
    if (screen_ && !screenshot_enabled(now)) return std::string(edition::text(kScreenWithdrawnZh, kScreenWithdrawnEn));
    AssistantModel model = resolve_assistant_model(now, state_.session_token->get(), std::nullopt);
    const bool same = model.config && model.provider_id == provider_id_ &&
                      static_cast<const config::llm_catalog::ModelEndpoint&>(*model.config) == endpoint_;
    if (!same) return std::string(edition::text(kModelWithdrawnZh, kModelWithdrawnEn));
    return std::nullopt;
  }
  bool screen_allowed() const override { return screenshot_enabled(state_.config_snapshot()); }

 private:
  config::AppState state_;  // shares the program's cells
  std::string provider_id_;
  config::llm_catalog::ModelEndpoint endpoint_;
  bool screen_;
};

}  // namespace

void run_voice_assistant(const PostHandle& post, VoiceAssistantRequest request, std::stop_token stop,
                         const AssistantDeps& deps) {
  const recording::RecordingApp& app = post->recording();
  if (request.short_recording) {
    logging::info("[AI Chat] Short ASR for voice assistant trigger (source: {}), defaulting to command ({} chars)",
                  request.trigger_source, kDefaultAssistantTranscript.size());
    request.transcript = std::string(kDefaultAssistantTranscript);
    request.command_text = std::string(kDefaultAssistantCommand);
  }
  logging::info("[AI Chat] Input assistant triggered (source: {}), invoking AI chat", request.trigger_source);
  const std::optional<std::string> record_id = create_voice_assistant_pending_record(app, request);

  // The gates, on a copy of the configuration.
  const config::AppConfig config = post->state().config_snapshot();
  const auto token = post->state().session_token->get();
  std::optional<std::string> member_kind;
  if (app.account) {
    auto selected = config::get_selected_input_assistant_provider(config);
    std::optional<std::string> model;
    if (selected == config::kMemberProviderId) {
      model = config::get_input_assistant_model(config, *selected)
                  .value_or(std::string(recording::kMemberAssistantDefaultModel));
    }
    member_kind = app.account->member_model_notification_type_for_selected_provider(config.auth, selected, model);
  }
  AssistantModel model = resolve_assistant_model(config, token, member_kind);
  if (!model.config) {
    finish_not_configured(post, *model.notice_kind, record_id);
    return;
  }
  AgentRunConfig& run_config = *model.config;

  const std::uint64_t timeout = processing_timeout_secs_for_ai_chat_provider(model.provider_id);
  recording::start_processing_timeout(post->app, timeout);
  logging::info("[AI Chat] Processing timeout set to {}s for provider={}", timeout, model.provider_id);
  logging::info("[AI Chat] Request params: endpoint={}, model={}", agent::run_persist::redact_url(run_config.endpoint),
                run_config.model);
  const rt::TimePoint agent_start = app.time().now();
  logging::info("[Agent] Starting agent loop");

  std::stop_source cancel = recording::take_agent_cancel_token_for_new_run(app.session.get());
  // The processing timeout and the overlay's cancel stop the request's task;
  // that stop is the run's cancel as well, so no model or tool call follows.
  std::stop_callback stop_reaches_run(stop, [cancel]() mutable { cancel.request_stop(); });
  const bool log_shown = recording::start_agent_log_window_if_available(post->app, request.transcript);
  auto registry = deps.tools ? std::make_shared<agent::tool_registry::ToolRegistry>() : agent::build_registry(app.clock);
  if (deps.tools) {
    for (const auto& tool : *deps.tools) registry->register_tool(tool);
  }
  registry->set_model_context(run_config.model);

  agent::types::AgentApp agent_app{app.shell,        std::make_shared<config::AppState>(app.state),
                                   app.clock,        app.agent_tools,
                                   app.history,      deps.tool_pool,
                                   deps.read_places};
  auto tool_context = agent::create_tool_context(agent_app);
  ReplyTarget target;
  target.record_id = record_id;
  target.model = run_config.model;
  target.provider_id = model.provider_id;
  target.agent_start = agent_start;
  target.request = &request;
  target.write_attachments = [clipboard = post->desktop.clipboard, &app,
                              data_dir = tool_context ? (*tool_context)->data_dir : std::filesystem::path{}](
                                 const std::vector<std::filesystem::path>& paths) {
    if (!clipboard) return Status(fail("no clipboard"));
    return agent::tools::clipboard::write_attachment_bundle_to_clipboard(clipboard, paths, data_dir, app.aux_time());
  };
  if (!tool_context) {
    logging::error("[Agent] Failed to create tool context: {}", tool_context.error());
    finish_with_agent_error(post, "Agent init failed: " + tool_context.error(), std::nullopt, model.provider_id, record_id,
                            deps.member.get());
    return;
  }
  const bool use_screenshot = screenshot_enabled(config);
  auto& ctx = **tool_context;
  ctx.read_file_max_output_chars =
      read_file_limit_for_context_window(agent::compaction::resolve_model_capabilities(run_config.model));
  ctx.screenshot_enabled = use_screenshot;
  ctx.premise = std::make_shared<AssistantPremise>(post->state(), model.provider_id, run_config, use_screenshot);
  ctx.enforce_transcript_gates = true;
  // Past the transcript gates, a command, a host-file change, a file put on
  // the clipboard and a request that could carry what the model read still
  // wait for the user's Allow on the overlay: the model may be obeying a page.
  ctx.approval = assistant_approval_gate(app.shell, deps.approval_desk);
  const std::string command = request.command_text.value_or(request.transcript);
  ctx.user_command = command;
  // The addresses the run may reach without asking: those the user spoke,
  // the model's and the program's hosts.
  ctx.addresses->add_user_words(command);
  ctx.addresses->add_configured_host(run_config.endpoint);
  ctx.addresses->add_configured_host(app.maker_api_base_url);

  std::optional<config::FocusInfo> focus = app.session->session_focus_info();
  if (!focus && post->desktop.focus) {
    if (auto now = post->desktop.focus->frontmost_focus()) focus = *now;
  }
  target.focus = focus;
  ctx.request_focus = focus;
  auto config_dir = config::get_config_dir();
  const std::filesystem::path dir = config_dir ? *config_dir : std::filesystem::path{};

  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();

  // Recall goes with the screen: off with the screenshot switch.
  std::optional<context::TotalRecallSegmentHint> recall;
  if (use_screenshot && deps.recall) {
    auto found = deps.recall->total_recall_preflight(dir, now_ms, focus);
    if (!found) {
      logging::warn("[Agent] Total Recall context preflight failed: {}", found.error());
    } else if (*found && agent::register_total_recall_activity_context_tool(*registry)) {
      recall = **found;
      // The tool looks up the segment of the application and moment the
      // preflight found it for.
      ctx.activity_context_target = agent::types::ActivityContextTarget{focus.value_or(config::FocusInfo{}), now_ms};
    }
  }
  Screenshot shot;
  if (use_screenshot) {
    shot = take_screenshot(post, focus, dir, record_id, deps);
  } else {
    recording::clear_voice_assistant_screenshot_prefetch(*app.session);
    logging::info("[AI Chat] Screenshot disabled by input-assistant toggle, skipping prefetch");
    shot.status = context::ScreenContextStatus::ScreenOff;
  }
  if (shot.image) run_config.images.push_back(*shot.image);
  if (shot.record) {
    // The agent's first screenshot reading takes the shot from the voice key
    // instead of capturing the screen again.
    std::promise<Result<agent::types::ScreenshotRecord>> ready;
    ready.set_value(std::move(*shot.record));
    rt::MutexLock lock(ctx.pending_screenshot->mutex);
    ctx.pending_screenshot->task = ready.get_future().share();
  }
  run_config.system_prompt = context::build_system_prompt_with_runtime_context(
      *agent::read_policy::places(deps.read_places.get(), dir), focus, shot.status, recall);
  run_config.trace_id = member_api_trace_for_provider(model.provider_id, request.member_trace_id);
  run_config.show_log_window = !log_shown;
  run_config.task = request.transcript;
  logging::info("[Agent] Request params: endpoint={}, model={}, provider={}", agent::run_persist::redact_url(run_config.endpoint),
                run_config.model, model.provider_id);
  logging::info("[Agent] System prompt: {} chars", unicode_text::count_chars(run_config.system_prompt));

  agent::runner::RunRequest run;
  run.user_text = command;
  run.config = run_config;
  run.registry = registry;
  run.context = *tool_context;
  run.cancel = cancel.get_token();
  run.respond = deps.respond ? *deps.respond : agent::respond_executor();
  std::optional<agent::llm_client::CallFailure> model_failure;
  run.model_failure = &model_failure;
  const agent::llm_client::CallEnv& env = deps.call_env;
  auto outcome = agent::runner::run_agent_loop(std::move(run), recording::AgentRunHost(post->app), env);
  if (stop.stop_requested()) return;  // the processing timeout or a cancel has closed the request
  if (cancel.stop_requested()) {
    // The user stopped the run: nothing is delivered; the record says so
    // (the cancel flow may have closed it already).
    logging::info("[Agent] Run cancelled by the user; nothing delivered");
    if (auto id = app.session->assistant.current_voice_assistant_record_id->take()) {
      transcription_storage::VoiceAssistantResult cancelled;
      cancelled.text = std::string(recording::assistant_cancelled_text());
      cancelled.status = std::string(transcription_storage::kStatusCancelled);
      auto updated =
          transcription_storage::update_voice_assistant_record_if_processing(*app.history, *id, std::move(cancelled));
      if (!updated) {
        logging::warn("[AI Chat] Failed to finalize voice assistant record {} as cancelled: {}", *id, updated.error());
      } else if (*updated) {
        post_detail::announce_record(app, recording_events::kTranscriptionUpdated, **updated);
      }
    }
    if (recording::leave_for_idle(app, recording::IdleReason::Finished)) recording_detail::hide_overlay(app);
    spawn_agent_log_hide(app);
    return;
  }
  if (!outcome) {
    finish_with_agent_error(post, outcome.error(), model_failure, model.provider_id, record_id, deps.member.get());
    return;
  }
  logging::info("[Agent] Completed: {} chars, {} tool calls, tokens={}/{}, mode={}, screenshot={}",
                outcome->final_text.size(), outcome->usage.tool_calls, outcome->usage.input_tokens,
                outcome->usage.output_tokens, agent::types::output_mode_debug_name(outcome->output_mode),
                outcome->screenshot_path.value_or("<none>"));
  logging::info("[AI Chat] Got response: {} chars, mode={}", outcome->final_text.size(),
                agent::types::output_mode_debug_name(outcome->output_mode));
  deliver_agent_reply(post, *outcome, target);
}

VoiceAssistant::VoiceAssistant(AssistantDeps deps) : deps_(std::move(deps)) {
  if (!deps_.read_places) deps_.read_places = std::make_shared<agent::read_policy::Keeper>();
}

}  // namespace post
