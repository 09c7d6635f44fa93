#pragma once
// The voice-input branch of the handling after recognition: whether a
// language model corrects the text (the member service or a text corrector),
// the normalisation of what comes back, the return to idle and the insertion
// into the focused application by paste or typing, then the history record.
// Runs on the handling's task; the insertion itself runs on the blocking
// pool, and a paste's clipboard restore is left there to finish on its own,
// so that the next recording never waits for it.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/app_config.hpp"
#include "config/skills/skills.hpp"
#include "platform/input.hpp"
#include "post/post_context.hpp"

namespace post {

// The longest wait for the hotkey's keys to come up before the text goes in.
inline constexpr auto kBeforeCorrectionPause = std::chrono::milliseconds(150);
inline constexpr std::string_view kTranscriptionSavedEvent = "transcription-saved";
inline constexpr std::string_view kVoiceInputPasteEvent = "voice_input_paste";
// Shown when a correction meant to run did not and the text went in as recognised.
inline constexpr std::string_view kCorrectionFailedCard = "llm-error";
inline constexpr std::string_view kMemberRefinementUnavailable = "Member correction is not available in this build";

// What every dictated text passes, in order: the built-in rules, the
// trailing-period setting, the simplified or traditional Chinese output.
std::string normalize_dictation(std::string_view text, const config::AppConfig& config);

// The provider kind of a selected correction provider id. An id that does
// not parse is logged and gives none: the dictation then goes in
// uncorrected rather than not at all.
std::optional<ai::corrector::CorrectorProvider> correction_provider_for(std::string_view id);

// The corrector of a voice input's text by provider `id` with its client in
// `core`, with the model it uses ("quenlark" for the maker's own API, else the
// configured or default one) and the system prompt of the dictionary, cleanup
// skill and preference; the prompt's summary is logged under `tag`.
struct VoiceInputCorrector {
  ai::corrector::TextCorrector corrector;
  std::string model;
};
VoiceInputCorrector make_voice_input_corrector(std::shared_ptr<const ai::corrector::Corrector> core,
                                               const config::AppConfig& config,
                                               const std::vector<config::skills::SkillEntry>& skills,
                                               const std::string& id, ai::corrector::CorrectorProvider kind,
                                               std::string_view tag);

// Handles the final text `text` of a voice-input trigger (some non-blank
// character, audio not all zero) to its history record.
void run_voice_input(const PostHandle& post, const std::string& text, const Handoff& handoff,
                     const Measured& measured);

// Pastes (or types, without `paste`) `text` on the blocking pool and waits for
// the keystrokes; a due clipboard restore is left running there. `place` is
// the dictation's place in the desktop's insertion line. Before the first key
// the window in front is compared with the one the recording began in: where
// that one closed or is hidden, or the focus moved to a terminal and the text
// holds a line break, nothing goes in (`stopped` says why). A typed text's
// wait for its window to read it is left to the caller
// (`platform::input::await_reading`), after the place is given up.
Result<platform::input::TypedInsertion> insert_dictated_text(const PostApp& post, const std::string& text, bool paste,
                                                             bool restore_clipboard,
                                                             const platform::InsertionLine::Place& place);
// What the record says of a typed text whose rest was pasted from character `from`, and why.
std::string partly_pasted_note(std::size_t from, platform::input::TypedInsertion::PastedWhy why =
                                                     platform::input::TypedInsertion::PastedWhy::Unconfirmed);
// Shown when a text stopped short of the window it was for.
inline constexpr std::string_view kInsertionStoppedCard = "insertion-stopped";
// What the record and the card say of a text that stopped short.
std::string stopped_note(const platform::input::TypedInsertion::Stopped& stopped);
// Shown when the keyboard layout changed before the window had read the keys typed.
inline constexpr std::string_view kLayoutChangedCard = "layout-changed";
std::string layout_changed_note();

// The member refinement as the member client of `core` gives it: the
// session token as its key, "plinva-fast", the request's time limit. That
// client takes no context, so the dictionary, preference and organize level
// stay on this side. A corrector that hands the text back unchanged for want
// of an answer counts as a failure.
class CorrectorMemberRefiner final : public MemberRefiner {
 public:
  explicit CorrectorMemberRefiner(std::shared_ptr<const ai::corrector::Corrector> core) : core_(std::move(core)) {}
  Result<ai::corrector::CorrectionAnswer> refine_with_member_service(const MemberRefinementRequest& request,
                                                                     std::stop_token stop) const override;

 private:
  std::shared_ptr<const ai::corrector::Corrector> core_;
};

}  // namespace post
