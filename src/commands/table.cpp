#include "commands/table.hpp"

#include <unordered_map>

#include "commands/account_commands.hpp"
#include "commands/capture_commands.hpp"
#include "commands/chat_commands.hpp"
#include "commands/history_views.hpp"
#include "commands/local_codex_commands.hpp"
#include "commands/memory_commands.hpp"
#include "commands/model_commands.hpp"
#include "commands/monitor_commands.hpp"
#include "commands/post_commands.hpp"
#include "commands/processing_commands.hpp"
#include "commands/provider_commands.hpp"
#include "commands/recording_commands.hpp"
#include "commands/system_commands.hpp"
#include "commands/learning_commands.hpp"
#include "commands/total_recall_commands.hpp"

namespace commands::table {

namespace {

using args::Spec;
using args::Type;
using enum AnswerKind;
using enum Route;

Spec req(std::string_view key, Type type = Type::String) { return {key, type, false}; }
Spec opt(std::string_view key, Type type = Type::String) { return {key, type, true}; }
const Spec kState{"state", Type::State, false};
const Spec kPending{"pending", Type::Pending, false};

// A subsystem's bodies (`Result<Answer> body(Call&)`) are usually thin
// adapters in commands/<subsystem>_commands.cpp over its own functions.

std::vector<Command> build() {
  namespace sys = system_commands;
  namespace rec = recording_commands;
  namespace mon = monitor_commands;
  namespace mod = model_commands;
  namespace mem = memory_commands;
  namespace his = history_views;
  namespace pro = provider_commands;
  namespace acc = account_commands;
  namespace cap = capture_commands;
  namespace lcx = local_codex_commands;
  namespace tr = total_recall_commands;
  namespace cc = chat_commands;
  namespace learn = learning_commands;
  return {
      // --- configuration, edition and application ---
      {"get_config", Task, {opt("inUse", Type::Boolean), kState}, Json, sys::get_config},
      {"save_config", Task, {req("config", Type::Configuration), opt("source"), kState}, None, sys::save_config},
      {"log_frontend_config_event", Task, {req("source"), req("event")}, None, sys::log_frontend_config_event},
      {"get_edition_info", Sync, {}, Json, sys::get_edition_info},
      {"get_user_id", Task, {}, StringOrNull, sys::get_user_id},
      {"is_autostart", Sync, {}, Boolean, sys::is_autostart},
      {"set_app_theme", Task, {req("theme")}, None, sys::set_app_theme},
      {"set_dock_visibility", Task, {req("show", Type::Boolean)}, None, sys::set_dock_visibility},
      {"set_window_chrome_dim", Task, {req("dim", Type::Boolean)}, None, sys::set_window_chrome_dim},
      {"show_main_window", Task, {opt("page")}, None, sys::show_main_window},
      {"quit_app", Task, {kState}, None, sys::quit_app},
      {"check_for_update", Task, {kState, kPending}, Json, sys::check_for_update},
      {"download_and_install_update", Task, {kPending}, None, sys::download_and_install_update},
      {"refresh_http_client", Sync, {}, Boolean, sys::refresh_http_client},
      {"send_analytics_event", Task, {req("eventName"), opt("extra", Type::AnyJson)}, None, acc::send_analytics_event},

      // --- permissions and system settings ---
      {"check_accessibility_permission", Task, {}, Boolean, sys::check_accessibility_permission},
      {"request_accessibility_permission", Task, {}, Boolean, sys::request_accessibility_permission},
      {"open_accessibility_settings", Task, {}, None, sys::open_accessibility_settings},
      {"get_microphone_permission_status", Task, {}, String, sys::get_microphone_permission_status},
      {"request_microphone_permission", Task, {}, Boolean, sys::request_microphone_permission},
      {"open_microphone_settings", Task, {}, None, sys::open_microphone_settings},
      {"check_screen_recording_permission", Task, {}, Boolean, cap::check_screen_recording_permission},
      {"request_screen_recording_permission", Task, {}, None, cap::request_screen_recording_permission},
      {"trigger_screenshot_permission_request", Task, {}, Boolean, cap::trigger_screenshot_permission_request},

      // --- windows and folders ---
      {"show_notification_window", Task, {req("notificationType"), opt("deviceName")}, None,
       sys::show_notification_window},
      {"hide_notification_window", Task, {}, None, sys::hide_notification_window},
      {"hide_agent_log_window", Task, {}, None, sys::hide_agent_log_window},
      {"open_log_dir", Task, {}, None, sys::open_log_dir},
      {"open_memory_dir", Task, {opt("target")}, None, sys::open_memory_dir},
      {"open_model_directory", Task, {opt("modelType")}, None, mod::open_model_directory},
      {"open_recordings_dir", Task, {}, None, sys::open_recordings_dir},
      {"open_recordings_parent_dir", Task, {}, None, sys::open_recordings_parent_dir},
      {"open_screenshots_dir", Task, {}, None, sys::open_screenshots_dir},
      {"open_skills_dir", Task, {req("scope")}, None, sys::open_skills_dir},
      {"open_total_recall_dir", Task, {}, None, tr::open_total_recall_dir},

      // --- recording ---
      {"start_recording", Task, {kState}, None, rec::start_recording},
      {"stop_recording", Task, {kState}, None, rec::stop_recording},
      {"toggle_recording", Task, {kState}, None, rec::toggle_recording},
      {"finish_recording", Task, {kState}, None, rec::finish_recording},
      {"cancel_recording", Task, {kState}, None, rec::cancel_recording},
      {"undo_cancel_task", Task, {kState}, None, rec::undo_cancel_task},
      {"get_recording_status", Task, {kState}, String, rec::get_recording_status},
      {"get_current_recording_mode", Task, {kState}, String, rec::get_current_recording_mode},
      {"get_last_trigger_source", Sync, {kState}, String, rec::get_last_trigger_source},
      {"start_test_recording", Task, {kState}, None, rec::start_test_recording},
      {"toggle_test_recording", Task, {kState}, None, rec::toggle_test_recording},
      {"get_test_audio", Sync, {}, Bytes, rec::get_test_audio},
      {"get_test_recording", Task, {kState}, Json, rec::get_test_recording},
      {"retry_transcription", Task, {req("recordId"), kState}, None, processing_commands::retry_transcription},
      {"test_asr_performance", Task, {req("config", Type::Configuration), kState}, String, processing_commands::test_asr_performance},

      // --- audio devices ---
      {"list_audio_devices", Task, {}, Json, rec::list_audio_devices},
      {"set_audio_device", Task, {req("deviceId"), kState}, None, rec::set_audio_device},
      {"start_device_monitoring", Sync, {}, None, rec::start_device_monitoring},
      {"stop_device_monitoring", Sync, {}, None, rec::stop_device_monitoring},
      // A page starts and stops these without waiting in between: on the
      // synchronous route a window's stop never overtakes its start.
      {"start_volume_monitoring", Sync, {req("deviceId"), kState}, None, rec::start_volume_monitoring},
      {"stop_volume_monitoring", Sync, {kState}, None, rec::stop_volume_monitoring},

      // --- keyboard, mouse and hotkeys ---
      {"init_keyboard_monitor", Task, {kState}, None, mon::init_keyboard_monitor},
      {"restart_keyboard_monitor", Task, {kState}, None, mon::restart_keyboard_monitor},
      // As above: leaving the capture and resuming the hotkeys, sent together.
      {"pause_global_hotkeys", Sync, {kState}, None, mon::pause_global_hotkeys},
      {"resume_global_hotkeys", Sync, {kState}, None, mon::resume_global_hotkeys},
      {"start_hotkey_recording", Sync, {}, None, mon::start_hotkey_recording},
      {"stop_hotkey_recording", Sync, {}, None, mon::stop_hotkey_recording},
      {"validate_hotkey_config", Task, {req("config", Type::Configuration)}, None, mon::validate_hotkey_config},
      {"init_mouse_monitor", Task, {kState}, None, mon::init_mouse_monitor},
      {"stop_mouse_monitor", Task, {kState}, None, mon::stop_mouse_monitor},
      {"update_mouse_config", Task, {req("enabled", Type::Boolean), req("config", Type::MouseTrigger), kState}, None,
       mon::update_mouse_config},

      // --- local models and recognition languages ---
      {"check_model_status", Task, {opt("modelType"), kState}, Json, mod::check_model_status},
      {"check_language_model_status", Task, {req("language"), kState}, Json, mod::check_language_model_status},
      {"get_model_download_state", Task, {kState}, Json, mod::get_model_download_state},
      {"start_model_download",
       Task,
       {opt("modelType"), opt("force", Type::Boolean), opt("language"), opt("source"), kState},
       None,
       mod::start_model_download},
      {"pause_model_download", Task, {kState}, None, mod::pause_model_download},
      {"cancel_model_download", Task, {opt("modelType"), kState}, None, mod::cancel_model_download},
      {"recheck_model_files", Task, {opt("modelType"), kState}, Boolean, mod::recheck_model_files},
      {"delete_model", Task, {opt("modelType"), kState}, None, mod::delete_model},
      {"unload_models", Task, {kState}, None, mod::unload_models},
      {"warmup_model", Task, {opt("language"), kState}, None, mod::warmup_model},
      {"get_model_directory", Sync, {opt("modelType")}, String, mod::get_model_directory},
      {"get_model_for_language", Sync, {req("language"), kState}, Json, mod::get_model_for_language},
      {"get_available_recognition_languages", Sync, {}, Json, sys::get_available_recognition_languages},
      {"get_available_asr_providers", Sync, {kState}, Json, pro::get_available_asr_providers},

      // --- AI correction and provider tests ---
      {"get_available_ai_providers", Sync, {kState}, Json, pro::get_available_ai_providers},
      {"check_ai_correction_status", Task, {kState}, Boolean, pro::check_ai_correction_status},
      {"test_ai_correction", Task, {req("config", Type::Configuration), opt("testText"), kState}, String,
       pro::test_ai_correction},
      {"test_ai_chat", Task, {req("config", Type::Configuration), req("context"), req("question"), kState}, String,
       pro::test_ai_chat},
      {"test_text_normalization", Task, {req("testText"), req("rulesText")}, String,
       post_commands::test_text_normalization},
      {"answer_assistant_approval", Sync, {req("id"), req("allow", Type::Boolean)}, None,
       post_commands::answer_assistant_approval},
      {"list_openrouter_model_endpoints", Task, {req("model"), kState}, Json, pro::list_openrouter_model_endpoints},

      // --- history and agent runs ---
      {"get_transcriptions", Task, {}, Json, his::get_transcriptions},
      {"save_transcription",
       Task,
       {req("text"), req("audioData", Type::ByteArray), opt("originalText"), opt("normalizedText"),
        opt("aiCorrectedText"), opt("aiTokenUsage", Type::TokenUsage), opt("aiDurationMs", Type::UnsignedInteger),
        opt("aiModel"), opt("asrProvider"), opt("asrModel"), opt("asrDurationMs", Type::UnsignedInteger),
        opt("focusInfo", Type::FocusInfo), opt("recordType"), opt("voiceInstruction"), opt("screenshotPath"),
        opt("agentRunId")},
       Json,
       his::save_transcription},
      {"delete_transcription", Task, {req("id")}, None, his::delete_transcription},
      {"clear_transcriptions", Task, {}, None, his::clear_transcriptions},
      {"get_recording_audio", Task, {req("audioFile")}, Bytes, his::get_recording_audio},
      {"get_screenshot_image", Task, {req("screenshotPath")}, Bytes, his::get_screenshot_image},
      {"get_transcription_output_detail", Task, {req("recordId")}, Json, his::get_transcription_output_detail},
      {"get_transcription_output_asset", Task, {req("recordId"), req("assetId"), req("variant")}, Json,
       his::get_transcription_output_asset},
      {"reveal_transcription_output_asset", Task, {req("recordId"), req("assetId")}, None,
       his::reveal_transcription_output_asset},
      {"get_agent_run", Task, {kState, req("runId")}, Json, his::get_agent_run},
      {"cancel_agent", Task, {kState}, None, rec::cancel_agent},

      // --- memory, notes, dictionary and knowledge assets ---
      {"get_core_memory", Task, {req("memoryType", Type::MemoryType)}, Json, mem::get_core_memory},
      {"save_core_memory_content", Task, {req("memoryType", Type::MemoryType), req("content"), kState}, Json,
       mem::save_core_memory_content},
      {"list_notes", Task, {}, Json, mem::list_notes},
      {"get_note", Task, {req("id")}, Json, mem::get_note},
      {"create_note", Task, {req("title")}, Json, mem::create_note},
      {"save_note_content", Task, {req("id"), req("content")}, Json, mem::save_note_content},
      {"save_note_with_metadata", Task, {req("id"), req("content"), opt("description"), opt("expectedRevision")},
       Json, mem::save_note_with_metadata},
      {"save_knowledge_note_snapshot",
       Task,
       {req("id"), req("title"), req("content"), opt("description"), req("expectedRevision")},
       Json,
       mem::save_knowledge_note_snapshot},
      {"delete_note", Task, {req("id")}, None, mem::delete_note},
      {"list_memory_learning_history", Task, {req("target"), opt("title")}, Json, mem::list_memory_learning_history},
      {"list_held_memory_changes", Task, {}, Json, mem::list_held_memory_changes},
      {"accept_held_memory_change", Task, {req("id"), opt("expectedRevision"), kState}, None,
       mem::accept_held_memory_change},
      {"refuse_held_memory_change", Task, {req("id")}, None, mem::refuse_held_memory_change},
      {"get_user_dictionary", Task, {kState}, Json, mem::get_user_dictionary},
      {"save_user_dictionary", Task, {req("entries", Type::DictionaryEntries), kState}, None,
       mem::save_user_dictionary},
      {"begin_knowledge_asset_upload",
       Task,
       {req("fileName"), opt("mediaType"), req("totalBytes", Type::UnsignedInteger), opt("source", Type::AssetSource)},
       Json,
       mem::begin_knowledge_asset_upload},
      {"append_knowledge_asset_upload_chunk",
       Task,
       {req("uploadId"), req("chunkBase64"), req("offset", Type::UnsignedInteger)},
       None,
       mem::append_knowledge_asset_upload_chunk},
      {"commit_knowledge_asset_upload", Task, {req("uploadId")}, Json, mem::commit_knowledge_asset_upload},
      {"abort_knowledge_asset_upload", Task, {req("uploadId")}, None, mem::abort_knowledge_asset_upload},
      {"knowledge_asset_exists", Task, {req("assetPath")}, Boolean, mem::knowledge_asset_exists},
      {"get_knowledge_asset_preview_data_url", Task, {req("assetPath")}, String,
       mem::get_knowledge_asset_preview_data_url},

      // --- skills ---
      {"get_skills", Task, {kState}, Json, mem::get_skills},
      {"save_skill", Task, {req("skill", Type::Skill), opt("originalName"), kState}, None, mem::save_skill},
      {"delete_skill", Task, {req("name"), req("scope", Type::SkillScope), kState}, None, mem::delete_skill},
      {"toggle_skill", Task, {req("name"), req("scope", Type::SkillScope), req("enabled", Type::Boolean), kState},
       None, mem::toggle_skill},

      // --- chat ---
      {"load_chat_session", Sync, {kState}, Json, cc::load_chat_session},
      {"clear_chat_session", Sync, {kState}, None, cc::clear_chat_session},
      {"send_chat_message",
       Task,
       {req("text"), req("attachments", Type::ChatAttachments), opt("chatProvider"), opt("chatModel"),
        opt("chatReasoningEffort"), opt("chatServiceTier"), opt("codexProvider"), opt("codexModel"), kState},
       None,
       cc::send_chat_message},
      {"stop_chat_message", Sync, {kState}, None, cc::stop_chat_message},
      {"answer_chat_approval", Sync, {req("id"), req("allow", Type::Boolean), kState}, None, cc::answer_chat_approval},
      {"capture_screenshot_for_chat", Task, {kState}, Json, cc::capture_screenshot_for_chat},

      // --- local Codex runtime ---
      {"check_local_codex_runtime", Task, {kState, opt("authMode")}, Json, lcx::check_local_codex_runtime},
      {"start_local_codex_runtime_probe", Task, {opt("authMode"), kState}, Json, lcx::start_local_codex_runtime_probe},
      {"get_local_codex_account", Task, {opt("authMode"), kState}, Json, lcx::get_local_codex_account},
      {"get_local_codex_rate_limits", Task, {opt("authMode"), kState}, Json, lcx::get_local_codex_rate_limits},
      {"start_local_codex_login", Task, {opt("authMode"), kState}, Json, lcx::start_local_codex_login},
      {"cancel_local_codex_login", Task, {}, UnsignedInteger, lcx::cancel_local_codex_login},
      {"logout_local_codex", Task, {opt("authMode"), kState}, Json, lcx::logout_local_codex},
      {"test_local_codex_model", Task,
       {req("model"), opt("reasoningEffort"), opt("serviceTier"), opt("authMode"), kState}, None,
       lcx::test_local_codex_model},

      // --- total recall ---
      {"get_total_recall_stats", Sync, {}, Json, tr::get_total_recall_stats},
      {"list_total_recall_events", Sync, {opt("limit", Type::UnsignedInteger)}, Json, tr::list_total_recall_events},
      {"list_total_recall_episodes", Sync, {opt("limit", Type::UnsignedInteger)}, Json, tr::list_total_recall_episodes},
      {"get_total_recall_episode", Sync, {req("episodeId")}, Json, tr::get_total_recall_episode},
      {"get_total_recall_image", Sync, {req("path")}, Bytes, tr::get_total_recall_image},
      {"get_total_recall_app_icon_data_url", Task, {req("bundlePath")}, StringOrNull,
       cap::get_total_recall_app_icon_data_url},
      {"get_total_recall_app_icon_data_url_from_sources", Task, {req("iconSources", Type::StringArray)}, StringOrNull,
       cap::get_total_recall_app_icon_data_url_from_sources},
      {"list_total_recall_installed_apps", Task, {}, Json, cap::list_total_recall_installed_apps},
      {"delete_total_recall_segment", Sync, {req("segmentId"), req("eventIds", Type::StringArray)}, UnsignedInteger,
       tr::delete_total_recall_segment},
      {"delete_total_recall_episode", Sync, {req("episodeId")}, UnsignedInteger, tr::delete_total_recall_episode},
      {"clear_total_recall_events", Sync, {}, None, tr::clear_total_recall_events},
      {"get_total_recall_learning_detail",
       Sync,
       {req("segmentId"), req("eventIds", Type::StringArray), req("startMs", Type::SignedInteger),
        req("endMs", Type::SignedInteger)},
       Json,
       learn::get_total_recall_learning_detail},
      {"get_total_recall_episode_learning_detail", Sync, {req("episodeId")}, Json,
       learn::get_total_recall_episode_learning_detail},
      {"run_total_recall_learning",
       Task,
       {req("segmentId"), req("eventIds", Type::StringArray), req("startMs", Type::SignedInteger),
        req("endMs", Type::SignedInteger), opt("retry", Type::Boolean), kState},
       Json,
       learn::run_total_recall_learning},
      {"run_total_recall_episode_learning", Task, {req("episodeId"), opt("retry", Type::Boolean), kState}, Json,
       learn::run_total_recall_episode_learning},

      // --- account, sign-in and feature applications ---
      {"fetch_user_profile", Task, {kState}, Json, acc::fetch_user_profile},
      {"fetch_membership", Task, {kState}, Json, acc::fetch_membership},
      {"fetch_usage", Task, {kState}, Json, acc::fetch_usage},
      {"fetch_feature_grants", Task, {kState}, Json, acc::fetch_feature_grants},
      {"logout", Task, {kState}, None, acc::logout},
      {"google_get_authorize_url", Task, {}, Json, acc::google_get_authorize_url},
      // "state" here is the sign-in attempt's text from the payload.
      {"google_poll_login", Task, {req("state")}, Json, acc::google_poll_login},
      {"login_with_supabase_auth_code", Task, {req("code"), kState}, Json, acc::login_with_supabase_auth_code},
      {"login_with_supabase_callback", Task, {req("callbackUrl"), req("expectedState"), kState}, Json, acc::login_with_supabase_callback},
      {"get_current_deep_link_urls", Sync, {}, Json, acc::get_current_deep_link_urls},
      {"wechat_get_authorize_url", Task, {}, Json, acc::wechat_get_authorize_url},
      {"wechat_poll_login", Task, {req("state")}, Json, acc::wechat_poll_login},
      {"login_with_wechat_code", Task, {req("code"), kState}, Json, acc::login_with_wechat_code},
      {"get_total_recall_application_access", Task, {kState}, Json, acc::get_total_recall_application_access},
      {"submit_total_recall_application", Task, {req("contentMarkdown"), kState}, Json, acc::submit_total_recall_application},
      {"get_chat_application_access", Task, {kState}, Json, acc::get_chat_application_access},
      {"submit_chat_application", Task, {req("contentMarkdown"), kState}, Json, acc::submit_chat_application},
      {"submit_onboarding_role",
       Task,
       {req("roleKey"), opt("roleDetail"), req("onboardingFlowVersion", Type::Unsigned32), opt("systemLocale")},
       None,
       acc::submit_onboarding_role},
  };
}

}  // namespace

const std::vector<Command>& commands() {
  static const std::vector<Command> kCommands = build();
  return kCommands;
}

const Command* find(std::string_view name) {
  static const std::unordered_map<std::string_view, const Command*> kByName = [] {
    std::unordered_map<std::string_view, const Command*> by_name;
    for (const auto& row : commands()) by_name.emplace(row.name, &row);
    return by_name;
  }();
  auto it = kByName.find(name);
  return it == kByName.end() ? nullptr : it->second;
}

}  // namespace commands::table
