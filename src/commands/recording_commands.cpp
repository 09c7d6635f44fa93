#include "commands/recording_commands.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "audio/audio_device_monitor.hpp"
#include "audio/audio_devices.hpp"
#include "base/logging.hpp"
#include "commands/body.hpp"
#include "commands/services.hpp"
#include "config/recording_mode.hpp"
#include "config/store/app_state.hpp"
#include "recording/recording_flow.hpp"
#include "recording/recording_gateway.hpp"

using recording::AppHandle;
using recording::cancel_agent_command;
using recording::cancel_recording_command;
using recording::finish_recording_command;
using recording::request_start_recording;
using recording::stop_recording_command;
using recording::undo_cancel_task;
using trigger_host::RecordingRequestSource;

namespace recording_commands {

using commands::none_or;

namespace {

using commands::AnswerKind;
using config::RecordingMode;

// The recording's session; none before the recording flow is assembled,
// when nothing has been recorded yet.
std::shared_ptr<const recording::Session> recording_session(const Call& call) {
  auto app = call.recording_app();
  return app ? std::shared_ptr<const recording::Session>((*app)->session) : nullptr;
}

// A start the page asked for: through the gateway, as the toggle hotkey
// would, with the command's trigger source.
Result<Answer> start_through_gateway(const AppHandle& app, bool test_mode) {
  app->session->trigger_source->set(std::string(kCommandTriggerSource));
  if (!request_start_recording(app, RecordingMode::Toggle, RecordingRequestSource::UI, test_mode)) {
    return fail(std::string(kStartRefused));
  }
  return Answer::none();
}

Result<Answer> start(Call& call, bool test_mode) {
  COMMAND_TRY(app, call.recording_app());
  if ((*app)->session->is_recording()) return fail(std::string(kAlreadyRecording));
  return start_through_gateway(*app, test_mode);
}

Result<Answer> toggle(Call& call, bool test_mode) {
  COMMAND_TRY(app, call.recording_app());
  if ((*app)->session->is_recording()) return none_or(stop_recording_command(*app));
  return start_through_gateway(*app, test_mode);
}

Result<audio_device_monitor::Context> audio_context(const Call& call) {
  std::optional<audio_device_monitor::Context> context;
  if (const auto& parts = call.services().parts) context = parts->audio();
  if (!context || !context->host) return fail(std::string(kAudioNotRunning));
  return std::move(*context);
}

// 48 kHz mono 16-bit: 3.528 s of a soft two-tone chime, made once.
std::vector<std::uint8_t> make_test_audio() {
  constexpr std::uint32_t kRate = 48000;
  constexpr std::uint32_t kSamples = 169344;
  constexpr std::uint32_t kDataBytes = kSamples * 2;
  constexpr std::string_view kSoftware("Plinva sample\0", 14);
  constexpr std::uint32_t kListBytes = 4 + 4 + 4 + kSoftware.size();
  std::vector<std::uint8_t> out;
  out.reserve(12 + 24 + 8 + kListBytes + 8 + kDataBytes);
  auto text = [&](std::string_view s) { out.insert(out.end(), s.begin(), s.end()); };
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&](std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  text("RIFF");
  u32(4 + 24 + 8 + kListBytes + 8 + kDataBytes);
  text("WAVE");
  text("fmt ");
  u32(16);
  u16(1);  // PCM
  u16(1);  // mono
  u32(kRate);
  u32(kRate * 2);
  u16(2);
  u16(16);
  text("LIST");
  u32(kListBytes);
  text("INFO");
  text("ISFT");
  u32(static_cast<std::uint32_t>(kSoftware.size()));
  text(kSoftware);
  text("data");
  u32(kDataBytes);
  for (std::uint32_t i = 0; i < kSamples; ++i) {
    double t = static_cast<double>(i) / kRate;
    double envelope = std::sin(M_PI * t / 3.528);
    double value = envelope * (2400.0 * std::sin(2 * M_PI * 440.0 * t) + 1200.0 * std::sin(2 * M_PI * 660.0 * t));
    u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(value))));
  }
  return out;
}

}  // namespace

std::span<const std::uint8_t> test_audio() {
  static const std::vector<std::uint8_t> kAudio = make_test_audio();
  return kAudio;
}

Result<Answer> start_recording(Call& call) { return start(call, false); }
Result<Answer> start_test_recording(Call& call) { return start(call, true); }
Result<Answer> toggle_recording(Call& call) { return toggle(call, false); }
Result<Answer> toggle_test_recording(Call& call) { return toggle(call, true); }

Result<Answer> stop_recording(Call& call) {
  COMMAND_TRY(app, call.recording_app());
  return none_or(stop_recording_command(*app));
}

Result<Answer> finish_recording(Call& call) {
  COMMAND_TRY(app, call.recording_app());
  return none_or(finish_recording_command(*app));
}

Result<Answer> cancel_recording(Call& call) {
  COMMAND_TRY(app, call.recording_app());
  return none_or(cancel_recording_command(*app));
}

Result<Answer> undo_cancel_task(Call& call) {
  COMMAND_TRY(app, call.recording_app());
  return none_or(::undo_cancel_task(*app));
}

Result<Answer> cancel_agent(Call& call) {
  COMMAND_TRY(app, call.recording_app());
  return none_or(cancel_agent_command(*app));
}

Result<Answer> get_recording_status(Call& call) {
  auto session = recording_session(call);
  return Answer::string(recording::to_status_text(session ? session->phase() : recording::Phase::Idle));
}

Result<Answer> get_current_recording_mode(Call& call) {
  auto session = recording_session(call);
  return Answer::string(config::to_log_text(session ? session->recording_mode() : RecordingMode::None));
}

Result<Answer> get_last_trigger_source(Call& call) {
  auto session = recording_session(call);
  return Answer::string(session ? session->trigger_source->get() : std::string(recording::kNoTriggerSource));
}

Result<Answer> get_test_audio(Call&) { return Answer::bytes(test_audio()); }

Result<Answer> get_test_recording(Call& call) {
  auto session = recording_session(call);
  auto wav = session ? session->test_recording->get() : nullptr;
  if (!wav) return Answer::json_text("null");
  return Answer::json_text(commands::encoding::byte_array(*wav));
}

// --- audio devices ---

Result<Answer> list_audio_devices(Call& call) {
  auto context = audio_context(call);
  if (!context) return fail(fmt::format("Failed to list devices: {}", context.error()));
  auto choice = context->auto_select ? context->auto_select : std::make_shared<audio_devices::AutoSelect>();
  auto devices = choice->list_input_devices(*context->host);
  if (!devices) return fail(fmt::format("Failed to list devices: {}", devices.error()));
  return Answer::json_text(audio_devices::serialize_list(*devices).dump(-1, ' ', false,
                                                                         nlohmann::ordered_json::error_handler_t::replace));
}

Result<Answer> set_audio_device(Call& call) {
  COMMAND_TRY(context, audio_context(call));
  return none_or(audio_device_monitor::set_audio_device(*context, call.arg<std::string>("deviceId")));
}

Result<Answer> start_device_monitoring(Call& call) {
  logging::debug("[Device Monitor] Starting device monitoring from frontend request");
  auto context = audio_context(call);
  if (!context) {
    logging::warn("[Device Monitor] Not started: {}", context.error());
    return Answer::none();
  }
  audio_device_monitor::start_device_monitoring(*context);
  return Answer::none();
}

Result<Answer> stop_device_monitoring(Call& call) {
  logging::debug("[Device Monitor] Stopping device monitoring from frontend request");
  // Without the audio devices no monitor was started.
  if (auto context = audio_context(call)) audio_device_monitor::stop_device_monitoring(*context);
  return Answer::none();
}

Result<Answer> start_volume_monitoring(Call& call) {
  COMMAND_TRY(context, audio_context(call));
  return none_or(audio_device_monitor::start_volume_monitoring(*context, call.arg<std::string>("deviceId")));
}

Result<Answer> stop_volume_monitoring(Call& call) {
  // Without an audio system no level is being watched: nothing to stop.
  auto context = audio_context(call);
  if (!context) return Answer::none();
  return none_or(audio_device_monitor::stop_volume_monitoring(*context));
}

}  // namespace recording_commands
