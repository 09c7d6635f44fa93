// The whole command table against the wire interface the pages rely on: every
// name with its route, its camelCase arguments in decoding order (a missing
// or mistyped one answers the dispatch's text and runs nothing), the kind of
// its answer, and which bodies are not in this build yet.
#include "commands/table.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "command_fixture.hpp"
#include "config/record.hpp"
#include "config/store/ai_presets.hpp"

namespace {

using commands::AnswerKind;
using commands::Route;
using commands::args::Type;
using nlohmann::json;

// name | route | arguments in decoding order ("?" optional, "@" supplied by the dispatch) | answer
constexpr std::string_view kWireTable = R"(
get_config | task | inUse:bool? @state | json
save_config | task | config:config source:str? @state | none
log_frontend_config_event | task | source:str event:str | none
get_edition_info | sync | | json
get_user_id | task | | str?
is_autostart | sync | | bool
set_app_theme | task | theme:str | none
set_dock_visibility | task | show:bool | none
set_window_chrome_dim | task | dim:bool | none
show_main_window | task | page:str? | none
quit_app | task | @state | none
check_for_update | task | @state @pending | json
download_and_install_update | task | @pending | none
refresh_http_client | sync | | bool
send_analytics_event | task | eventName:str extra:any? | none
check_accessibility_permission | task | | bool
request_accessibility_permission | task | | bool
open_accessibility_settings | task | | none
get_microphone_permission_status | task | | str
request_microphone_permission | task | | bool
open_microphone_settings | task | | none
check_screen_recording_permission | task | | bool
request_screen_recording_permission | task | | none
trigger_screenshot_permission_request | task | | bool
show_notification_window | task | notificationType:str deviceName:str? | none
hide_notification_window | task | | none
hide_agent_log_window | task | | none
open_log_dir | task | | none
open_memory_dir | task | target:str? | none
open_model_directory | task | modelType:str? | none
open_recordings_dir | task | | none
open_recordings_parent_dir | task | | none
open_screenshots_dir | task | | none
open_skills_dir | task | scope:str | none
open_total_recall_dir | task | | none
start_recording | task | @state | none
stop_recording | task | @state | none
toggle_recording | task | @state | none
finish_recording | task | @state | none
cancel_recording | task | @state | none
undo_cancel_task | task | @state | none
get_recording_status | task | @state | str
get_current_recording_mode | task | @state | str
get_last_trigger_source | sync | @state | str
start_test_recording | task | @state | none
toggle_test_recording | task | @state | none
get_test_audio | sync | | bytes
get_test_recording | task | @state | json
retry_transcription | task | recordId:str @state | none
test_asr_performance | task | config:config @state | str
list_audio_devices | task | | json
set_audio_device | task | deviceId:str @state | none
start_device_monitoring | sync | | none
stop_device_monitoring | sync | | none
start_volume_monitoring | sync | deviceId:str @state | none
stop_volume_monitoring | sync | @state | none
init_keyboard_monitor | task | @state | none
restart_keyboard_monitor | task | @state | none
pause_global_hotkeys | sync | @state | none
resume_global_hotkeys | sync | @state | none
start_hotkey_recording | sync | | none
stop_hotkey_recording | sync | | none
validate_hotkey_config | task | config:config | none
init_mouse_monitor | task | @state | none
stop_mouse_monitor | task | @state | none
update_mouse_config | task | enabled:bool config:mouse @state | none
check_model_status | task | modelType:str? @state | json
check_language_model_status | task | language:str @state | json
get_model_download_state | task | @state | json
start_model_download | task | modelType:str? force:bool? language:str? source:str? @state | none
pause_model_download | task | @state | none
cancel_model_download | task | modelType:str? @state | none
recheck_model_files | task | modelType:str? @state | bool
delete_model | task | modelType:str? @state | none
unload_models | task | @state | none
warmup_model | task | language:str? @state | none
get_model_directory | sync | modelType:str? | str
get_model_for_language | sync | language:str @state | json
get_available_recognition_languages | sync | | json
get_available_asr_providers | sync | @state | json
get_available_ai_providers | sync | @state | json
check_ai_correction_status | task | @state | bool
test_ai_correction | task | config:config testText:str? @state | str
test_ai_chat | task | config:config context:str question:str @state | str
test_text_normalization | task | testText:str rulesText:str | str
answer_assistant_approval | sync | id:str allow:bool | none
list_openrouter_model_endpoints | task | model:str @state | json
get_transcriptions | task | | json
save_transcription | task | text:str audioData:bytes originalText:str? normalizedText:str? aiCorrectedText:str? aiTokenUsage:usage? aiDurationMs:u64? aiModel:str? asrProvider:str? asrModel:str? asrDurationMs:u64? focusInfo:focus? recordType:str? voiceInstruction:str? screenshotPath:str? agentRunId:str? | json
delete_transcription | task | id:str | none
clear_transcriptions | task | | none
get_recording_audio | task | audioFile:str | bytes
get_screenshot_image | task | screenshotPath:str | bytes
get_transcription_output_detail | task | recordId:str | json
get_transcription_output_asset | task | recordId:str assetId:str variant:str | json
reveal_transcription_output_asset | task | recordId:str assetId:str | none
get_agent_run | task | @state runId:str | json
cancel_agent | task | @state | none
get_core_memory | task | memoryType:memtype | json
save_core_memory_content | task | memoryType:memtype content:str @state | json
list_notes | task | | json
get_note | task | id:str | json
create_note | task | title:str | json
save_note_content | task | id:str content:str | json
save_note_with_metadata | task | id:str content:str description:str? expectedRevision:str? | json
save_knowledge_note_snapshot | task | id:str title:str content:str description:str? expectedRevision:str | json
delete_note | task | id:str | none
list_memory_learning_history | task | target:str title:str? | json
list_held_memory_changes | task | | json
accept_held_memory_change | task | id:str expectedRevision:str? @state | none
refuse_held_memory_change | task | id:str | none
get_user_dictionary | task | @state | json
save_user_dictionary | task | entries:dict @state | none
begin_knowledge_asset_upload | task | fileName:str mediaType:str? totalBytes:u64 source:source? | json
append_knowledge_asset_upload_chunk | task | uploadId:str chunkBase64:str offset:u64 | none
commit_knowledge_asset_upload | task | uploadId:str | json
abort_knowledge_asset_upload | task | uploadId:str | none
knowledge_asset_exists | task | assetPath:str | bool
get_knowledge_asset_preview_data_url | task | assetPath:str | str
get_skills | task | @state | json
save_skill | task | skill:skill originalName:str? @state | none
delete_skill | task | name:str scope:scope @state | none
toggle_skill | task | name:str scope:scope enabled:bool @state | none
load_chat_session | sync | @state | json
clear_chat_session | sync | @state | none
send_chat_message | task | text:str attachments:attach chatProvider:str? chatModel:str? chatReasoningEffort:str? chatServiceTier:str? codexProvider:str? codexModel:str? @state | none
stop_chat_message | sync | @state | none
answer_chat_approval | sync | id:str allow:bool @state | none
capture_screenshot_for_chat | task | @state | json
check_local_codex_runtime | task | @state authMode:str? | json
start_local_codex_runtime_probe | task | authMode:str? @state | json
get_local_codex_account | task | authMode:str? @state | json
get_local_codex_rate_limits | task | authMode:str? @state | json
start_local_codex_login | task | authMode:str? @state | json
cancel_local_codex_login | task | | u64
logout_local_codex | task | authMode:str? @state | json
test_local_codex_model | task | model:str reasoningEffort:str? serviceTier:str? authMode:str? @state | none
get_total_recall_stats | sync | | json
list_total_recall_events | sync | limit:u64? | json
list_total_recall_episodes | sync | limit:u64? | json
get_total_recall_episode | sync | episodeId:str | json
get_total_recall_image | sync | path:str | bytes
get_total_recall_app_icon_data_url | task | bundlePath:str | str?
get_total_recall_app_icon_data_url_from_sources | task | iconSources:strs | str?
list_total_recall_installed_apps | task | | json
delete_total_recall_segment | sync | segmentId:str eventIds:strs | u64
delete_total_recall_episode | sync | episodeId:str | u64
clear_total_recall_events | sync | | none
get_total_recall_learning_detail | sync | segmentId:str eventIds:strs startMs:i64 endMs:i64 | json
get_total_recall_episode_learning_detail | sync | episodeId:str | json
run_total_recall_learning | task | segmentId:str eventIds:strs startMs:i64 endMs:i64 retry:bool? @state | json
run_total_recall_episode_learning | task | episodeId:str retry:bool? @state | json
fetch_user_profile | task | @state | json
fetch_membership | task | @state | json
fetch_usage | task | @state | json
fetch_feature_grants | task | @state | json
logout | task | @state | none
google_get_authorize_url | task | | json
google_poll_login | task | state:str | json
login_with_supabase_auth_code | task | code:str @state | json
login_with_supabase_callback | task | callbackUrl:str expectedState:str @state | json
get_current_deep_link_urls | sync | | json
wechat_get_authorize_url | task | | json
wechat_poll_login | task | state:str | json
login_with_wechat_code | task | code:str @state | json
get_total_recall_application_access | task | @state | json
submit_total_recall_application | task | contentMarkdown:str @state | json
get_chat_application_access | task | @state | json
submit_chat_application | task | contentMarkdown:str @state | json
submit_onboarding_role | task | roleKey:str roleDetail:str? onboardingFlowVersion:u32 systemLocale:str? | none
)";

struct TypeCase {
  std::string_view word;
  Type type;
  json valid;
  std::optional<json> wrong;  // none: every value is accepted
};

const std::vector<TypeCase>& type_cases() {
  static const std::vector<TypeCase> kCases = [] {
    json config = json::parse(config::record::to_compact(config::default_config()));
    json skill = {{"name", "n"}, {"description", "d"}, {"content", "c"},
                  {"scope", "voice_assistant"}, {"enabled", true}, {"source", "user"}};
    return std::vector<TypeCase>{
        {"str", Type::String, "x", 5},
        {"bool", Type::Boolean, true, "yes"},
        {"u64", Type::UnsignedInteger, 1, -1},
        {"i64", Type::SignedInteger, -1, 1.5},
        {"u32", Type::Unsigned32, 1, 4294967296ull},
        {"strs", Type::StringArray, json::array({"a"}), json::array({1})},
        {"bytes", Type::ByteArray, json::array({1, 2}), "AAAA"},
        {"config", Type::Configuration, config, "x"},
        {"mouse", Type::MouseTrigger, json{{"recording_button", "middle"}, {"freemode_button", "middle"}},
         json{{"recording_button", "wheel"}}},
        {"skill", Type::Skill, skill, "s"},
        {"dict", Type::DictionaryEntries, json::array({{{"id", "1"}, {"term", "t"}}}), json::object()},
        {"attach", Type::ChatAttachments, json::array({json::object()}), json::array({1})},
        {"usage", Type::TokenUsage, json{{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}, 3},
        {"focus", Type::FocusInfo, json{{"app_name", "x"}}, "f"},
        {"memtype", Type::MemoryType, "style", "Style"},
        {"scope", Type::SkillScope, "voice_input", "other"},
        {"source", Type::AssetSource, "paste", "clipboard"},
        {"any", Type::AnyJson, json{{"a", 1}}, std::nullopt},
    };
  }();
  return kCases;
}

const TypeCase& type_case(std::string_view word) {
  for (const auto& c : type_cases()) {
    if (c.word == word) return c;
  }
  ADD_FAILURE() << "unknown type word " << word;
  return type_cases().front();
}

struct Arg {
  std::string key;
  const TypeCase* type = nullptr;  // null for the dispatch's own
  bool optional = false;
  bool context = false;
};

struct WireRow {
  std::string name;
  Route route = Route::Task;
  std::vector<Arg> args;
  AnswerKind answer = AnswerKind::None;
};

std::string trim(std::string s) {
  auto first = s.find_first_not_of(' ');
  auto last = s.find_last_not_of(' ');
  return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
}

std::vector<WireRow> wire_rows() {
  static const std::map<std::string, AnswerKind> kAnswers = {
      {"none", AnswerKind::None},   {"bool", AnswerKind::Boolean},       {"u64", AnswerKind::UnsignedInteger},
      {"str", AnswerKind::String},  {"str?", AnswerKind::StringOrNull},  {"bytes", AnswerKind::Bytes},
      {"json", AnswerKind::Json}};
  std::vector<WireRow> rows;
  std::istringstream lines{std::string(kWireTable)};
  for (std::string line; std::getline(lines, line);) {
    if (trim(line).empty()) continue;
    std::vector<std::string> cells;
    std::istringstream parts(line);
    for (std::string cell; std::getline(parts, cell, '|');) cells.push_back(trim(cell));
    EXPECT_EQ(cells.size(), 4u) << line;
    if (cells.size() != 4) continue;
    WireRow row{cells[0], cells[1] == "sync" ? Route::Sync : Route::Task, {}, kAnswers.at(cells[3])};
    std::istringstream words(cells[2]);
    for (std::string word; words >> word;) {
      Arg arg;
      if (word.starts_with('@')) {
        arg.key = word.substr(1);
        arg.context = true;
      } else {
        arg.optional = word.ends_with('?');
        if (arg.optional) word.pop_back();
        auto colon = word.find(':');
        arg.key = word.substr(0, colon);
        arg.type = &type_case(word.substr(colon + 1));
      }
      row.args.push_back(arg);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// A payload with the arguments before `upto` valid (optional ones left out
// unless `fill_optional`).
json payload_before(const WireRow& row, std::size_t upto, bool fill_optional = false) {
  json out = json::object();
  for (std::size_t i = 0; i < upto && i < row.args.size(); ++i) {
    const Arg& a = row.args[i];
    if (a.context) continue;
    if (a.optional && !fill_optional) continue;
    out[a.key] = a.type->valid;
  }
  return out;
}

class CommandTable : public commands_test::CommandTest {};

TEST_F(CommandTable, HoldsExactlyTheWireInterface) {
  auto wire = wire_rows();
  ASSERT_EQ(wire.size(), 170u);
  ASSERT_EQ(commands::table::commands().size(), 170u);
  std::set<std::string> names;
  for (const auto& expected : wire) {
    EXPECT_TRUE(names.insert(expected.name).second) << "twice: " << expected.name;
    const commands::Command* row = commands::table::find(expected.name);
    ASSERT_NE(row, nullptr) << expected.name;
    EXPECT_EQ(row->route, expected.route) << expected.name;
    EXPECT_EQ(row->answer, expected.answer) << expected.name;
    ASSERT_EQ(row->args.size(), expected.args.size()) << expected.name;
    for (std::size_t i = 0; i < expected.args.size(); ++i) {
      const auto& spec = row->args[i];
      const Arg& arg = expected.args[i];
      EXPECT_EQ(spec.key, arg.key) << expected.name;
      EXPECT_EQ(spec.optional, arg.optional) << expected.name << "." << arg.key;
      if (arg.context) {
        EXPECT_EQ(spec.type, arg.key == "state" ? Type::State : Type::Pending) << expected.name;
      } else {
        EXPECT_EQ(spec.type, arg.type->type) << expected.name << "." << arg.key;
      }
    }
  }
}

TEST_F(CommandTable, NamesMatchOnlyExactly) {
  for (std::string name : {"Get_config", "get_config ", " get_config", "get_confi", "GET_CONFIG", ""}) {
    EXPECT_EQ(commands::table::find(name), nullptr) << "'" << name << "'";
    EXPECT_EQ(call(name).error(), "Command " + name + " not found");
  }
}

TEST_F(CommandTable, EveryArgumentIsDecodedInOrderWithTheDispatchTexts) {
  platform::fake::FakeShell unmanaged;
  platform::fake::FakeShell no_pending;
  no_pending.manage(state);
  for (const auto& row : wire_rows()) {
    for (std::size_t i = 0; i < row.args.size(); ++i) {
      const Arg& arg = row.args[i];
      json before = payload_before(row, i);
      if (arg.context) {
        platform::Shell* shell_without = arg.key == "state" ? static_cast<platform::Shell*>(&unmanaged) : &no_pending;
        EXPECT_EQ(commands::invoke(shell_without, request(row.name, before, "main"), services).error(),
                  "state not managed for field `" + arg.key + "` on command `" + row.name +
                      "`. You must call `.manage()` before using this command")
            << row.name;
        continue;
      }
      std::string prefix = "invalid args `" + arg.key + "` for command `" + row.name + "`: ";
      if (!arg.optional) {
        EXPECT_EQ(error(row.name, before),
                  prefix + "command " + row.name + " missing required key " + arg.key);
        json with_null = before;
        with_null[arg.key] = nullptr;
        EXPECT_EQ(error(row.name, with_null).rfind(prefix + "invalid type: null", 0), 0u) << row.name;
      }
      if (arg.type->wrong) {
        json wrong = before;
        wrong[arg.key] = *arg.type->wrong;
        std::string text = error(row.name, wrong);
        EXPECT_EQ(text.rfind(prefix, 0), 0u) << row.name << ": " << text;
        EXPECT_GT(text.size(), prefix.size()) << row.name;
      }
    }
  }
}

TEST_F(CommandTable, RawBytePayloadsReachOnlyCommandsWithoutKeys) {
  auto via_bytes = [&](const std::string& name) {
    std::promise<Result<std::string>> answered;
    commands::Invocation invocation{name, "main", "", true,
                                    [&](Result<std::string> r) { answered.set_value(std::move(r)); }};
    EXPECT_TRUE(commands::handle_invoke(shell.get(), std::move(invocation), services));
    return answered.get_future().get();
  };
  EXPECT_EQ(via_bytes("get_note").error(),
            "invalid args `id` for command `get_note`: command get_note expected a value for key id but the IPC call "
            "used a bytes payload");
  EXPECT_EQ(via_bytes("get_recording_status").value(), "\"idle\"");
  EXPECT_EQ(via_bytes("get_test_audio").value().substr(0, 13), "[82,73,70,70,");
}

TEST_F(CommandTable, SynchronousRowsAnswerBeforeReturningTaskRowsOnTheirOwnTask) {
  for (const auto& row : commands::table::commands()) {
    std::atomic<bool> answered{false};
    std::promise<std::thread::id> answered_on;
    // An argument-less call: keyed rows answer a decoding error, which is
    // enough to see where and when the answer comes.
    // The promise is kept last: once it is kept, this loop may be past the
    // iteration whose locals the answer reaches.
    commands::Invocation invocation{std::string(row.name), "main", R"({"bad":)", false, [&](Result<std::string>) {
                                      answered = true;
                                      answered_on.set_value(std::this_thread::get_id());
                                    }};
    bool keyless = std::none_of(row.args.begin(), row.args.end(),
                                [](const auto& a) { return !commands::args::is_context(a.type); });
    // Argument-less rows run their body: only those harmless to run here.
    if (keyless && row.route == Route::Task) continue;
    ASSERT_TRUE(commands::handle_invoke(shell.get(), std::move(invocation), services)) << row.name;
    if (row.route == Route::Sync) {
      EXPECT_TRUE(answered) << row.name;
      EXPECT_EQ(answered_on.get_future().get(), std::this_thread::get_id()) << row.name;
    } else {
      EXPECT_NE(answered_on.get_future().get(), std::this_thread::get_id()) << row.name;
    }
  }
}

TEST_F(CommandTable, UnknownNamesAreLeftToTheBridgeUnanswered) {
  bool answered = false;
  commands::Invocation invocation{"no_such", "main", "{}", false, [&](Result<std::string>) { answered = true; }};
  EXPECT_FALSE(commands::handle_invoke(shell.get(), std::move(invocation), services));
  EXPECT_FALSE(answered);
}

TEST_F(CommandTable, ExtraMembersAreIgnored) {
  EXPECT_EQ(ok("get_model_directory", {{"modelType", "sensevoice-small"}, {"unrelated", 1}}),
            ok("get_model_directory"));
}

}  // namespace
