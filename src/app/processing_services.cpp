#include "app/processing_services.hpp"

#include "account/membership_commands.hpp"
#include "asr/onnx_adapter.hpp"
#include "base/logging.hpp"
#include "post/dispatch.hpp"
#include "processing/batch_cloud.hpp"
#include "processing/stream_connect.hpp"
#include "processing/streaming_task.hpp"
#include "recording/recording_flow.hpp"

using recording::ProcessAudioInputs;
using recording::RecordingApp;
using recording::RecordingServices;
using recording::StreamingTaskInputs;
using recording::set_idle_unless_new_recording;

namespace processing_services {

processing::HandoffFn post_handoff(std::weak_ptr<const RecordingApp> app, post::AppSlot slot) {
  return [app = std::move(app), slot = std::move(slot)](const asr::AsrEvent& event, const processing::Handoff& h) {
    if (auto handling = slot->get().lock()) {
      post::handle_asr_event_with_bound_ai_duration(
          handling, event,
          post::Handoff{h.processing_start, h.samples, h.trigger_source, h.server_timing_ms, h.ai_correction_texts,
                        h.session_id, h.stop});
      return;
    }
    logging::warn("[ASR] The handling after recognition is not there yet; result dropped");
    if (auto handle = app.lock()) set_idle_unless_new_recording(handle);
  };
}

void add_to(RecordingServices& services, std::weak_ptr<const RecordingApp> app, processing::HandoffFn handoff) {
  // The member service asks the signed-in session for its token at each attempt.
  auto member_token = [app]() -> Result<std::string> {
    auto handle = app.lock();
    if (!handle) return fail(std::string("Application is gone"));
    return membership_commands::require_token(handle->state);
  };
  processing::StreamingHooks streaming{handoff, processing::cloud_stream_connector(std::move(member_token))};
  services.process_cloud_asr_streaming = [app, streaming = std::move(streaming)](StreamingTaskInputs inputs,
                                                                                 std::stop_token stop) {
    if (auto handle = app.lock()) processing::streaming_asr_task(handle, streaming, std::move(inputs), stop);
  };
  processing::ProcessingHooks hooks;
  hooks.handoff = std::move(handoff);
  hooks.recognise_cloud = processing::recognise_with_cloud_provider;
  services.process_audio_data = [app = std::move(app), hooks = std::move(hooks)](ProcessAudioInputs inputs,
                                                                                  std::stop_token stop) -> Status {
    auto handle = app.lock();
    if (!handle) return fail("Application is gone");
    processing::BatchInputs in{std::move(inputs.config), std::move(inputs.samples), std::move(inputs.dictionary),
                               std::move(inputs.trigger_source), std::move(inputs.adapter)};
    return processing::process_audio_data(handle, hooks, std::move(in), stop);
  };
}

}  // namespace processing_services
