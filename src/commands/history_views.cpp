#include "commands/history_views.hpp"

#include <fmt/format.h>

#include <exception>

#include "agent/run_persist.hpp"
#include "base/logging.hpp"
#include "commands/body.hpp"
#include "commands/services.hpp"
#include "config/dir.hpp"
#include "config/record.hpp"
#include "config/store/lab_gates.hpp"
#include "history/history_commands.hpp"
#include "history/output_reading.hpp"
#include "history/transcription_records.hpp"
#include "history/transcription_store.hpp"
#include "platform/opener.hpp"
#include "rt/blocking_pool.hpp"

namespace history_views {

using commands::none_or;
using commands::on_blocking_pool;

namespace {

namespace storage = transcription_storage;

// The program's history, shared with what outlives the body (a job on the
// blocking pool); kHistoryNotRunning without one.
Result<std::shared_ptr<storage::History>> history_of(const Call& call) {
  if (!call.services().history) return fail(std::string(kHistoryNotRunning));
  return call.services().history;
}

}  // namespace

Result<Answer> get_transcriptions(Call& call) {
  COMMAND_TRY(history, history_of(call));
  // On the command's own thread: after the first call of a version of the
  // file it reads only the file's stamp and copies the kept text, which a hop
  // to the blocking pool would make cost several times as much.
  auto listed = storage::list_transcriptions_json_sync(**history);
  if (!listed) return fail(listed.error());
  return Answer::json_text(std::move(*listed));
}

Result<Answer> save_transcription(Call& call) {
  storage::NewTranscription request;
  request.wav = call.arg<std::vector<std::uint8_t>>("audioData");
  request.result.text = call.arg<std::string>("text");
  request.result.original_text = call.optional_arg<std::string>("originalText");
  request.result.normalized_text = call.optional_arg<std::string>("normalizedText");
  request.result.ai_corrected_text = call.optional_arg<std::string>("aiCorrectedText");
  request.result.steps.ai_token_usage = call.optional_arg<config::TokenUsage>("aiTokenUsage");
  request.result.steps.ai_duration_ms = call.optional_arg<std::uint64_t>("aiDurationMs");
  request.result.steps.ai_model = call.optional_arg<std::string>("aiModel");
  request.result.steps.asr_provider = call.optional_arg<std::string>("asrProvider");
  request.result.steps.asr_model = call.optional_arg<std::string>("asrModel");
  request.result.steps.asr_duration_ms = call.optional_arg<std::uint64_t>("asrDurationMs");
  request.focus_info = call.optional_arg<config::FocusInfo>("focusInfo");
  request.record_type = call.optional_arg<std::string>("recordType");
  request.voice_instruction = call.optional_arg<std::string>("voiceInstruction");
  request.screenshot_path = call.optional_arg<std::string>("screenshotPath");
  request.agent_run_id = call.optional_arg<std::string>("agentRunId");
  COMMAND_TRY(history, history_of(call));
  COMMAND_TRY(saved, storage::save_transcription(**history, std::move(request)));
  return Answer::json_text(config::record::to_compact(*saved));
}

Result<Answer> delete_transcription(Call& call) {
  COMMAND_TRY(history, history_of(call));
  return none_or(storage::delete_transcription(**history, call.arg<std::string>("id")));
}

Result<Answer> clear_transcriptions(Call& call) {
  COMMAND_TRY(history, history_of(call));
  return none_or(storage::clear_transcriptions(**history));
}

Result<Answer> get_recording_audio(Call& call) {
  COMMAND_TRY(dir, config::get_config_dir());
  COMMAND_TRY(bytes, storage::read_recording_audio(*dir, call.arg<std::string>("audioFile")));
  return Answer::bytes(*bytes);
}

Result<Answer> get_screenshot_image(Call& call) {
  COMMAND_TRY(dir, config::get_config_dir());
  COMMAND_TRY(bytes, storage::read_screenshot_image(*dir, call.arg<std::string>("screenshotPath")));
  return Answer::bytes(*bytes);
}

Result<Answer> get_transcription_output_detail(Call& call) {
  COMMAND_TRY(history, history_of(call));
  COMMAND_TRY(dir, config::get_config_dir());
  auto detail = on_blocking_pool(
      [history = *history, dir = *dir, id = call.arg<std::string>("recordId")] {
        return transcription_output::detail_sync(*history, dir, id);
      },
      "Failed to join output detail task: {}");
  if (!detail) return fail(detail.error());
  return Answer::json_text(*detail ? config::record::to_compact(**detail) : std::string("null"));
}

Result<Answer> get_transcription_output_asset(Call& call) {
  COMMAND_TRY(history, history_of(call));
  COMMAND_TRY(dir, config::get_config_dir());
  // At most two previews are decoded at once; the others wait here in turn.
  (*history)->preview_permits().acquire();
  auto preview = on_blocking_pool(
      [history = *history, dir = *dir, record = call.arg<std::string>("recordId"),
       asset = call.arg<std::string>("assetId"), variant = call.arg<std::string>("variant")] {
        return transcription_output::preview_asset_sync(*history, dir, record, asset, variant);
      },
      "Failed to join output preview task: {}");
  (*history)->preview_permits().release();
  if (!preview) return fail(preview.error());
  return Answer::json_text(config::record::to_compact(*preview));
}

Result<Answer> reveal_transcription_output_asset(Call& call) {
  COMMAND_TRY(history, history_of(call));
  COMMAND_TRY(dir, config::get_config_dir());
  auto opener = call.services().opener;
  auto revealed = on_blocking_pool(
      [history = *history, dir = *dir, record = call.arg<std::string>("recordId"),
       asset = call.arg<std::string>("assetId"), opener]() -> Status {
        COMMAND_TRY(path, transcription_output::reveal_asset_path_sync(*history, dir, record, asset));
        Status shown = opener ? opener->reveal(*path) : Status(fail("no opener"));
        if (!shown) {
          // The opener's own words stay in the log.
          logging::warn("[Output] Failed to reveal {}: {}", path->string(), shown.error());
          return fail(std::string(kRevealFailed));
        }
        return {};
      },
      "Failed to join output reveal task: {}");
  return none_or(revealed);
}

Result<Answer> get_agent_run(Call& call) {
  if (!config::agent_trace_viewer_available(call.state())) return fail(std::string(kTraceViewerUnavailable));
  const auto& run_id = call.arg<std::string>("runId");
  // Refused before the configuration directory is even looked up.
  if (!agent::run_persist::is_valid_run_id(run_id)) return fail("Invalid Agent run id");
  auto dir = config::get_config_dir();
  if (!dir) return fail(dir.error());
  auto run = agent::run_persist::load_run(*dir, run_id);
  if (!run) return fail(run.error());
  return Answer::json_text(agent::run_persist::serialize_run(*run));
}

}  // namespace history_views
