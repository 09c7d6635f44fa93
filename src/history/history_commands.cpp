#include "history/history_commands.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agent/run_persist.hpp"
#include "base/fs_util.hpp"
#include "base/json_input.hpp"
#include "base/logging.hpp"
#include "config/dir.hpp"
#include "config/json_reader.hpp"
#include "config/record.hpp"
#include "history/output_reading.hpp"
#include "history/output_removal.hpp"
#include "history/transcription_records.hpp"
#include "history/transcription_store.hpp"

namespace transcription_storage {

namespace {

// Removes one file a record names; a file already gone is not a failure.
void remove_record_file(const std::filesystem::path& config_dir, const std::filesystem::path& relative,
                        std::string_view what) {
  auto removed = fs_util::unlink_beneath(config_dir, relative);
  if (!removed && removed.error() != std::strerror(ENOENT)) {
    logging::warn("[Transcription] Failed to remove {} {}: {}", what, relative.string(), removed.error());
  }
}

void remove_record_files(const std::filesystem::path& config_dir, const config::TranscriptionRecord& record) {
  if (auto audio = checked_audio_file(record.audio_file)) {
    remove_record_file(config_dir, *audio, "audio file");
  } else if (!record.audio_file.empty()) {
    logging::warn("[Transcription] Kept audio file of record {}: {}", record.id, record.audio_file);
  }
  std::vector<std::string> screenshots = record.screenshot_paths;
  if (record.screenshot_path) push_unique_screenshot_path(screenshots, *record.screenshot_path);
  for (const auto& path : screenshots) {
    if (auto relative = removable_screenshot_path(path)) remove_record_file(config_dir, *relative, "screenshot");
  }
  if (record.agent_run_id) agent::run_persist::delete_run(config_dir, *record.agent_run_id);
  if (auto removed = transcription_output::delete_record_output(config_dir, record.id); !removed) {
    logging::warn("[Transcription] Failed to delete output history of record {}: {}", record.id, removed.error());
  }
}

void remove_tree(const std::filesystem::path& path, std::string_view what) {
  std::error_code ec;
  // remove_all removes a link itself, never what it points to.
  std::filesystem::remove_all(path, ec);
  if (ec) logging::warn("[Transcription] Failed to delete {}: {}", what, ec.message());
}

}  // namespace

Status delete_transcription(const std::string& id) {
  auto config_dir = config::get_config_dir();
  if (!config_dir) return fail(config_dir.error());
  std::lock_guard lock(TRANSCRIPTION_STORE_WRITE_LOCK);
  auto edit = StoreEdit::open(store_path(*config_dir));
  if (!edit) return fail(edit.error());
  if (!edit->existed()) return {};
  std::optional<config::TranscriptionRecord> removed;
  if (auto index = edit->find(id)) removed = edit->take(*index);
  // The history is written first: a failed write leaves the record with all
  // of its files.
  if (auto written = edit->write(); !written) return fail(written.error());
  if (removed) remove_record_files(*config_dir, *removed);
  return {};
}

Status clear_transcriptions() {
  auto config_dir = config::get_config_dir();
  if (!config_dir) return fail(config_dir.error());
  std::lock_guard lock(TRANSCRIPTION_STORE_WRITE_LOCK);
  if (auto written = write_transcription_store_atomic(store_path(*config_dir), new_store()); !written) {
    return fail(written.error());
  }
  remove_tree(*config_dir / std::string(kRecordingsDir), "recordings");
  remove_tree(*config_dir / std::string(kScreenshotsDir), "screenshots");
  agent::run_persist::clear_all_runs(*config_dir);
  if (auto cleared = transcription_output::clear_all_outputs(*config_dir); !cleared) {
    logging::warn("[Transcription] Failed to clear output history: {}", cleared.error());
  }
  return {};
}

}  // namespace transcription_storage

namespace history_commands {

namespace {

namespace json = config::json;
namespace record = config::record;

constexpr std::string_view kAudioDataKey = "audioData";

std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

struct Args {
  std::string_view command;
  json::Node object;

  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const {
    const json::Node* value = object.find(key);
    if (value == nullptr || value->is_null()) return std::optional<T>();
    auto decoded = record::from_node<T>(*value);
    if (!decoded) return fail(invalid_args(key, command, decoded.error()));
    return std::optional<T>(std::move(*decoded));
  }

  template <class T>
  Result<T> required(std::string_view key) const {
    if (object.find(key) == nullptr) {
      return fail(invalid_args(key, command, fmt::format("command {} missing required key {}", command, key)));
    }
    auto value = optional<T>(key);
    if (!value) return fail(value.error());
    if (!*value) return fail(invalid_args(key, command, "invalid type: null, expected a value"));
    return std::move(**value);
  }
};

// The arguments of a command; a recording's bytes ("audioData", an array of
// numbers) are collected straight into `audio` instead of a JSON tree, which
// would take a hundred times the recording's size.
struct ParsedArgs {
  Args args;
  bool audio_present = false;
  std::vector<std::uint8_t> audio;
  std::optional<std::string> audio_error;
};

std::string describe_number(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return fmt::format("integer `{}`", v.get<std::uint64_t>());
  if (v.is_number_integer()) return fmt::format("integer `{}`", v.get<std::int64_t>());
  if (v.is_number_float()) return fmt::format("floating point `{}`", v.get<double>());
  return v.type_name();
}

Result<ParsedArgs> parse_args(std::string_view command, std::string_view text) {
  ParsedArgs out;
  out.args.command = command;
  bool in_audio = false;
  std::string key;
  auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) -> bool {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::key && depth == 1) key = parsed.get<std::string>();
    if (event == Event::array_start && depth == 1 && key == kAudioDataKey) {
      in_audio = true;
      out.audio_present = true;
      return true;
    }
    if (!in_audio) return true;
    if (event == Event::array_end && depth == 1) {
      in_audio = false;
      return true;
    }
    if (depth != 2) return false;
    if (event == Event::value) {
      if (parsed.is_number_unsigned() && parsed.get<std::uint64_t>() <= 255) {
        out.audio.push_back(static_cast<std::uint8_t>(parsed.get<std::uint64_t>()));
      } else if (!out.audio_error) {
        bool wrong_value = parsed.is_number_integer();
        out.audio_error = fmt::format("invalid {}: {}, expected u8", wrong_value ? "value" : "type", describe_number(parsed));
      }
      return false;
    }
    if ((event == Event::object_start || event == Event::array_start) && !out.audio_error) {
      out.audio_error = fmt::format("invalid type: {}, expected u8", event == Event::object_start ? "map" : "sequence");
    }
    return false;
  };
  // The limits first: the library's reader below keeps what nests outside the
  // audio bytes, and the tree is then walked recursively.
  json_input::AcceptAll check;
  if (!json_input::read_events(text, json_input::kPageMessage, check)) {
    return fail(fmt::format("invalid args for command `{}`: not a JSON object", command));
  }
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), callback, false);
  if (value.is_discarded() || !value.is_object()) {
    return fail(fmt::format("invalid args for command `{}`: not a JSON object", command));
  }
  out.args.object = json::from_library(value);
  return out;
}

Result<std::string> null_or(const Status& status) {
  if (!status) return fail(status.error());
  return std::string("null");
}

Result<std::string> save_transcription(const ParsedArgs& parsed) {
  const Args& a = parsed.args;
  auto text = a.required<std::string>("text");
  if (!text) return fail(text.error());
  if (!parsed.audio_present) {
    if (const json::Node* found = a.object.find(kAudioDataKey)) {
      return fail(invalid_args(kAudioDataKey, a.command,
                               fmt::format("invalid type: {}, expected a sequence", json::describe_found(*found))));
    }
    return fail(invalid_args(kAudioDataKey, a.command,
                             fmt::format("command {} missing required key {}", a.command, kAudioDataKey)));
  }
  if (parsed.audio_error) return fail(invalid_args(kAudioDataKey, a.command, *parsed.audio_error));
  transcription_storage::NewTranscription request;
  request.wav = parsed.audio;
  request.result.text = std::move(*text);
  auto take = [&a](auto& field, std::string_view key) -> Status {
    using T = typename std::remove_reference_t<decltype(field)>::value_type;
    auto value = a.optional<T>(key);
    if (!value) return fail(value.error());
    field = std::move(*value);
    return {};
  };
  // Every optional argument, in decoding order; the first fault answers.
  Status decoded = take(request.result.original_text, "originalText");
  if (decoded) decoded = take(request.result.normalized_text, "normalizedText");
  if (decoded) decoded = take(request.result.ai_corrected_text, "aiCorrectedText");
  if (decoded) decoded = take(request.result.steps.ai_token_usage, "aiTokenUsage");
  if (decoded) decoded = take(request.result.steps.ai_duration_ms, "aiDurationMs");
  if (decoded) decoded = take(request.result.steps.ai_model, "aiModel");
  if (decoded) decoded = take(request.result.steps.asr_provider, "asrProvider");
  if (decoded) decoded = take(request.result.steps.asr_model, "asrModel");
  if (decoded) decoded = take(request.result.steps.asr_duration_ms, "asrDurationMs");
  if (decoded) decoded = take(request.focus_info, "focusInfo");
  if (decoded) decoded = take(request.record_type, "recordType");
  if (decoded) decoded = take(request.voice_instruction, "voiceInstruction");
  if (decoded) decoded = take(request.screenshot_path, "screenshotPath");
  if (decoded) decoded = take(request.agent_run_id, "agentRunId");
  if (!decoded) return fail(decoded.error());
  auto saved = transcription_storage::save_transcription(std::move(request));
  if (!saved) return fail(saved.error());
  return record::to_compact(*saved);
}

Result<std::string> get_transcriptions() {
  auto store = transcription_storage::load_transcription_store_sync();
  if (!store) return fail(store.error());
  return record::to_compact(*store);
}

// The recording's bytes as a JSON array of numbers.
Result<std::string> get_recording_audio(const Args& a) {
  auto audio_file = a.required<std::string>("audioFile");
  if (!audio_file) return fail(audio_file.error());
  auto config_dir = config::get_config_dir();
  if (!config_dir) return fail(config_dir.error());
  auto bytes = transcription_storage::read_recording_audio(*config_dir, *audio_file);
  if (!bytes) return fail(bytes.error());
  std::string out;
  out.reserve(bytes->size() * 4 + 2);
  out += '[';
  for (std::size_t i = 0; i < bytes->size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string((*bytes)[i]);
  }
  out += ']';
  return out;
}

Result<std::string> get_output_detail(const Args& a) {
  auto id = a.required<std::string>("recordId");
  if (!id) return fail(id.error());
  auto config_dir = config::get_config_dir();
  if (!config_dir) return fail(config_dir.error());
  auto detail = transcription_output::detail_sync(*config_dir, *id);
  if (!detail) return fail(detail.error());
  return *detail ? record::to_compact(**detail) : std::string("null");
}

Result<std::string> get_output_asset(const Args& a) {
  auto record_id = a.required<std::string>("recordId");
  if (!record_id) return fail(record_id.error());
  auto asset_id = a.required<std::string>("assetId");
  if (!asset_id) return fail(asset_id.error());
  auto variant = a.required<std::string>("variant");
  if (!variant) return fail(variant.error());
  auto config_dir = config::get_config_dir();
  if (!config_dir) return fail(config_dir.error());
  transcription_output::OUTPUT_PREVIEW_SEMAPHORE.acquire();
  auto preview = transcription_output::preview_asset_sync(*config_dir, *record_id, *asset_id, *variant);
  transcription_output::OUTPUT_PREVIEW_SEMAPHORE.release();
  if (!preview) return fail(preview.error());
  return record::to_compact(*preview);
}

}  // namespace

std::optional<Result<std::string>> handle(std::string_view command, std::string_view args_json) {
  static const std::map<std::string, std::function<Result<std::string>(const ParsedArgs&)>, std::less<>> kBodies = {
      {"save_transcription", save_transcription},
      {"delete_transcription",
       [](const ParsedArgs& p) -> Result<std::string> {
         auto id = p.args.required<std::string>("id");
         if (!id) return fail(id.error());
         return null_or(transcription_storage::delete_transcription(*id));
       }},
      {"clear_transcriptions",
       [](const ParsedArgs&) -> Result<std::string> { return null_or(transcription_storage::clear_transcriptions()); }},
      {"get_transcriptions", [](const ParsedArgs&) { return get_transcriptions(); }},
      {"get_recording_audio", [](const ParsedArgs& p) { return get_recording_audio(p.args); }},
      {"get_transcription_output_detail", [](const ParsedArgs& p) { return get_output_detail(p.args); }},
      {"get_transcription_output_asset", [](const ParsedArgs& p) { return get_output_asset(p.args); }},
  };
  auto body = kBodies.find(command);
  if (body == kBodies.end()) return std::nullopt;
  auto parsed = parse_args(command, args_json.empty() ? std::string_view("{}") : args_json);
  if (!parsed) return Result<std::string>(fail(parsed.error()));
  return body->second(*parsed);
}

}  // namespace history_commands
