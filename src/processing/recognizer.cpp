#include "processing/recognizer.hpp"

#include "account/membership_commands.hpp"
#include "ai/member_correction.hpp"
#include "asr/onnx_adapter.hpp"
#include "asr/cloud/hotwords.hpp"
#include "base/logging.hpp"
#include "config/store/asr_accessors.hpp"
#include "post/dispatch.hpp"
#include "processing/batch_cloud.hpp"
#include "processing/stream_connect.hpp"
#include "processing/streaming_task.hpp"

namespace processing {

Recognizer::Recognizer(std::weak_ptr<const post::PostApp> post, asr::cloud::CloudServices cloud)
    : post_(std::move(post)), cloud_(std::move(cloud)) {}

void Recognizer::hand_off(const recording::RecordingApp& app, const asr::AsrEvent& event, const Handoff& h) const {
  if (auto handling = post_.lock()) {
    post::handle_asr_event_with_bound_ai_duration(
        handling, event,
        post::Handoff{h.processing_start, h.samples, h.trigger_source, h.server_timing_ms, h.ai_correction_texts,
                      h.session_id, h.stop});
    return;
  }
  logging::warn("[ASR] The handling after recognition is not there yet; result dropped");
  (void)recording::leave_for_idle(app, recording::IdleReason::Finished);
}

Status Recognizer::process_audio_data(const recording::AppHandle& app, recording::ProcessAudioInputs inputs,
                                      std::stop_token stop) const {
  ProcessingHooks hooks{this, [this](const CloudRequest& request) { return recognise_with_cloud_provider(cloud_, request); },
                        &cloud_};
  BatchInputs in{std::move(inputs.config), std::move(inputs.samples), std::move(inputs.dictionary),
                 std::move(inputs.trigger_source), std::move(inputs.adapter)};
  return processing::process_audio_data(app, hooks, std::move(in), stop);
}

void Recognizer::process_cloud_asr_streaming(const recording::AppHandle& app, recording::StreamingTaskInputs inputs,
                                             std::stop_token stop) const {
  // The member service asks the signed-in session for its token at each attempt.
  auto member_token = [weak = std::weak_ptr<const recording::RecordingApp>(app)]() -> Result<std::string> {
    auto handle = weak.lock();
    if (!handle) return fail(std::string("Application is gone"));
    return membership_commands::require_token(handle->state);
  };
  StreamingHooks hooks{this, cloud_stream_connector(cloud_, std::move(member_token))};
  streaming_asr_task(app, hooks, std::move(inputs), stop);
}

std::vector<std::string> Recognizer::load_dictionary_hotword_terms() const {
  return config::load_dictionary_hotword_terms();
}

std::string Recognizer::terms_to_hotwords_json(const std::vector<std::string>& terms) const {
  return asr::cloud::terms_to_hotwords_json(terms).value_or("");
}

std::string Recognizer::build_member_correction_session_options(const config::AppConfig& config,
                                                                const std::vector<config::skills::SkillEntry>& skills,
                                                                const std::string& trigger_source) const {
  auto options = ai::member_correction::build_member_correction_session_options(config, skills, trigger_source);
  return options ? ai::member_correction::to_json_text(*options) : std::string();
}

}  // namespace processing
