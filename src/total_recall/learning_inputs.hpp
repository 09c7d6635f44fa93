#pragma once
// What the learning model is given: the episode as JSON (the target's events,
// the screenshots chosen or attached, the voice drafts the pastes inserted),
// the captions of the attached screenshots, the first user message and the
// system prompt, and the sentence shown when the model call fails.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "total_recall/learning_records.hpp"

namespace total_recall::learning_detail {

inline constexpr std::size_t kMaxVoiceDraftChars = 800;

// What a voice paste of the stretch actually inserted.
struct VoiceDraftEvidence {
  std::string event_id;
  std::string record_id;
  std::string draft_text;
  bool truncated = false;
  bool operator==(const VoiceDraftEvidence&) const = default;
};

// One screenshot loaded for a run: its event and the file's bytes in base64.
struct LoadedEvidence {
  TotalRecallEvent event;
  std::string data_base64;
};

struct LearningEvidenceImage {
  std::string data;
  std::string caption;
  std::string path;
};

// The episode as the model reads it, pretty JSON with keys in byte order;
// `images` are the screenshots it names, numbered from 1.
Result<std::string> episode_json_text(const LearningTarget& target, std::span<const TotalRecallEvent> events,
                                      std::span<const TotalRecallEvent> images,
                                      std::span<const VoiceDraftEvidence> drafts);
// The episode JSON of the read_episode tool: `image_evidence` names the
// screenshots a run would choose.
Result<std::string> read_episode_for_learning_agent(const std::filesystem::path& config_dir,
                                                    const LearningTarget& target);
// The drafts of the stretch's voice pastes, matched from transcriptions.json;
// nothing when that file is missing or unreadable.
std::vector<VoiceDraftEvidence> voice_drafts_for_events(const std::filesystem::path& config_dir,
                                                        std::span<const TotalRecallEvent> events);
std::vector<LearningEvidenceImage> learning_evidence_images(std::span<const LoadedEvidence> images);
// What the failed model call a run ended on named: the provider's own code
// and the answer's status, as the model client read them.
struct FailedModelCall {
  std::optional<std::string> provider_code;
  std::optional<std::uint16_t> status;
};
// The sentence shown to the user for a failed run of `provider`; `call`
// when it ended on a failed model call: the member service's sentence goes
// by its code and status, never by the words of `error`.
std::string learning_agent_error_for_display(std::string_view provider, std::string_view error,
                                             const std::optional<FailedModelCall>& call);

// The event's screenshot in base64, nothing when it cannot be read.
std::optional<LoadedEvidence> load_event_image_for_learning(const std::filesystem::path& config_dir,
                                                            const TotalRecallEvent& event);

std::string build_learning_agent_user_message(const std::filesystem::path& config_dir, const LearningTarget& target,
                                              std::span<const TotalRecallEvent> events,
                                              std::span<const LoadedEvidence> images, std::string_view run_id,
                                              bool retry);
// `knowledge_index` lists the notes this run may update.
std::string build_direct_learning_system_prompt(const std::optional<std::string>& knowledge_index);
// Every non-empty line of `text` with `spaces` spaces in front.
std::string indent_block(std::string_view text, std::size_t spaces);

}  // namespace total_recall::learning_detail
