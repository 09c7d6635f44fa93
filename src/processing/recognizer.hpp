#pragma once
// Recognition in the running program, as the recording flow asks for it: a
// finished recording on the batch path (the local models or a cloud
// service), a streaming session while the user speaks, and the hotwords and
// member correction options a speech service is told. Every result goes to
// the handling after recognition (`post::handle_asr_event_with_bound_ai_duration`).
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "post/post_context.hpp"
#include "processing/batch.hpp"
#include "recording/recording_context.hpp"

namespace processing {

// Thread-safe.
class Recognizer final : public recording::Recognition, public ResultHandoff {
 public:
  // `post` is made on the recording application this recogniser serves, so
  // it is held weakly here; the program keeps it. A result that finds it gone
  // returns the state to idle.
  // `cloud`: where the cloud services are reached.
  Recognizer(std::weak_ptr<const post::PostApp> post, asr::cloud::CloudServices cloud);

  Status process_audio_data(const recording::AppHandle& app, recording::ProcessAudioInputs inputs,
                            std::stop_token stop) const override;
  void process_cloud_asr_streaming(const recording::AppHandle& app, recording::StreamingTaskInputs inputs,
                                   std::stop_token stop) const override;
  std::vector<std::string> load_dictionary_hotword_terms() const override;
  std::string terms_to_hotwords_json(const std::vector<std::string>& terms) const override;
  std::string build_member_correction_session_options(const config::AppConfig& config,
                                                      const std::vector<config::skills::SkillEntry>& skills,
                                                      const std::string& trigger_source) const override;

  // A result of `app`'s recording, to the handling after recognition.
  void hand_off(const recording::RecordingApp& app, const asr::AsrEvent& event,
                const Handoff& handoff) const override;

 private:
  std::weak_ptr<const post::PostApp> post_;
  asr::cloud::CloudServices cloud_;
};

}  // namespace processing
