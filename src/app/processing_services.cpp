#include "app/processing_services.hpp"

#include "asr/onnx_adapter.hpp"
#include "processing/stream_connect.hpp"
#include "processing/streaming_task.hpp"

namespace processing_services {

void add_to(RecordingServices& services, std::weak_ptr<const RecordingApp> app, processing::HandoffFn handoff) {
  processing::StreamingHooks streaming{handoff, processing::connect_cloud_stream};
  services.process_cloud_asr_streaming = [app, streaming = std::move(streaming)](StreamingTaskInputs inputs,
                                                                                 std::stop_token stop) {
    if (auto handle = app.lock()) processing::streaming_asr_task(handle, streaming, std::move(inputs), stop);
  };
  processing::ProcessingHooks hooks;
  hooks.handoff = std::move(handoff);
  services.process_audio_data = [app = std::move(app), hooks = std::move(hooks)](ProcessAudioInputs inputs,
                                                                                  std::stop_token stop) -> Status {
    auto handle = app.lock();
    if (!handle) return fail("Application is gone");
    processing::BatchInputs in{std::move(inputs.config), std::move(inputs.samples), std::move(inputs.dictionary),
                               std::move(inputs.trigger_source), std::move(inputs.adapter)};
    return processing::process_audio_data(*handle, hooks, std::move(in), stop);
  };
}

}  // namespace processing_services
