#pragma once
// What the handling after recognition works on: the recording flow's
// application (state, shell, its parts, clocks, tasks), the desktop it
// inserts text into, and what it hands work to, each through its interface
// (the member service's refinement, the voice assistant, the screen-activity
// record). One left empty means "not there"; what the handling does then is
// written beside each.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/corrector.hpp"
#include "ai/member_correction.hpp"
#include "base/result.hpp"
#include "config/focus_info.hpp"
#include "config/store/app_state.hpp"
#include "platform/desktop.hpp"
#include "recording/recording_context.hpp"
#include "rt/clock.hpp"

namespace post {

// (the recognised text before correction, the corrected text), as the member
// speech service reports them when it corrected the text on its side.
using ServerCorrection = std::pair<std::string, std::string>;

// What a recognition path hands over with its result. The samples are
// borrowed: the caller keeps them alive until the handling returns.
struct Handoff {
  // When recognition of this recording began, on the recording application's
  // clock (`RecordingApp::time()`); the recognition time is counted from it.
  rt::TimePoint processing_start;
  std::span<const std::int16_t> samples;  // the whole recording, mono, 48 kHz
  std::string trigger_source;
  // The member speech service's own correction time, when it corrected.
  std::optional<std::uint64_t> bound_ai_duration_ms;
  std::optional<ServerCorrection> server_correction;
  std::optional<std::string> member_trace_id;
  // A stop request (cancel, processing timeout) ends the handling at its next
  // wait; whoever stopped it has already returned the state to idle.
  std::stop_token stop;
};

// What is measured of a final text before it is routed.
struct Measured {
  std::uint64_t asr_duration_ms = 0;
  std::optional<std::string> asr_provider;
  std::optional<std::string> asr_model;
  std::size_t transcript_chars = 0;  // of the trimmed text
  bool has_audio = false;
  bool all_samples_zero = false;  // false without audio
  float recording_seconds = 0;
};

// One request to the member service's voice-input refinement.
struct MemberRefinementRequest {
  std::optional<std::string> session_token;
  std::string text;
  std::optional<std::string> dictionary;  // bullet lines
  std::optional<std::string> personal_preference;
  std::optional<std::string> personal_memory;
  std::optional<std::string> skills;
  std::optional<std::string> organize_level;  // "raw", "light" or "strong"
  std::optional<std::string> trace_id;
  std::string revision{ai::member_correction::kVoiceInputRevision};
  std::uint64_t timeout_secs = 10;
};

// A completed recording from an assistant trigger, handed to the voice assistant.
struct VoiceAssistantRequest {
  std::string trigger_source;
  std::string transcript;
  // What the agent is asked to do when it is not the transcript itself.
  std::optional<std::string> command_text;
  // A recording of at most one character: the assistant runs its default
  // command instead of the transcript.
  bool short_recording = false;
  std::vector<std::int16_t> samples;  // mono, 48 kHz
  bool all_samples_zero = false;
  float recording_seconds = 0;
  std::optional<std::string> asr_provider;
  std::optional<std::string> asr_model;
  std::uint64_t asr_duration_ms = 0;
  std::optional<std::string> member_trace_id;
  rt::TimePoint processing_start;
};

struct PostApp;
using PostHandle = std::shared_ptr<const PostApp>;

// The member service's refinement of a dictation (`post::CorrectorMemberRefiner`,
// through the correction core). Thread-safe.
class MemberRefiner {
 public:
  virtual ~MemberRefiner() = default;
  virtual Result<ai::corrector::CorrectionAnswer> refine_with_member_service(const MemberRefinementRequest& request,
                                                                             std::stop_token stop) const = 0;
};

// The whole assistant request (history, answer, idle) (`post::VoiceAssistant`).
// Thread-safe.
class AssistantRun {
 public:
  virtual ~AssistantRun() = default;
  virtual void run_voice_assistant(const PostHandle& post, VoiceAssistantRequest request,
                                   std::stop_token stop) const = 0;
};

// A screen capture for recall after a successful paste into `target`
// ("voice_input_paste", "voice_assistant_paste"); called without a target
// when none could be told, so that recall counts the capture it could not
// take (`post_services::RecallPasteCapture`). Thread-safe.
class PasteCapture {
 public:
  virtual ~PasteCapture() = default;
  virtual void spawn_paste_capture_event(const std::optional<config::FocusInfo>& target,
                                         std::string_view event) const = 0;
};

// What the handling hands work to; each may be empty, and what the handling
// does then is written beside it.
struct Collaborators {
  // None: every member correction fails and the dictation goes in uncorrected.
  std::shared_ptr<const MemberRefiner> member_refiner;
  // None: the request is kept in the history with a card saying why
  // (`keep_request_without_assistant`).
  std::shared_ptr<const AssistantRun> assistant;
  // None: no capture.
  std::shared_ptr<const PasteCapture> paste_capture;
};

// One per application, built once. Thread-safe.
struct PostApp {
  recording::AppHandle app;
  platform::Desktop desktop;
  Collaborators parts;
  // The program's correction core; none: no provider corrects a dictation.
  std::shared_ptr<const ai::corrector::Corrector> corrector;
  // The first successful correction of this application's life is reported.
  mutable std::once_flag ai_success_reported;

  const recording::RecordingApp& recording() const { return *app; }
  const config::AppState& state() const { return app->state; }
  recording::Session& session() const { return *app->session; }
};

PostHandle make_post_app(recording::AppHandle app, platform::Desktop desktop, Collaborators parts = {},
                         std::shared_ptr<const ai::corrector::Corrector> corrector = nullptr);

}  // namespace post
