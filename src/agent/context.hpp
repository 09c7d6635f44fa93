#pragma once
// What the model is told: the voice assistant's system prompt with the user's
// skills and memory and the situation at the key press, the memory sections
// the chat and the learning runs share, and the tool list in the form of a
// model request.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.hpp"
#include "config/focus_info.hpp"
#include "config/skills/skills.hpp"

namespace agent::read_policy {
class Protected;
}

namespace agent::context {

// What the user message shows of the screen.
enum class ScreenContextStatus : std::uint8_t { WindowScreenshot, FullScreenScreenshot, NoScreenshot, ScreenOff };

// A recent activity segment the model may load this turn.
struct TotalRecallSegmentHint {
  std::string segment_id;
  std::uint64_t image_count = 0;
};

// `now` is the time of the key press (the hour is shown); the current time
// when absent. Every file (the skills, the notes, the slots) is read through
// the read policy of `places`, whose data directory it reads; the overloads
// with a data directory work the places out for the one build.
std::string build_system_prompt_with_runtime_context(
    const read_policy::Protected& places, const std::optional<config::FocusInfo>& foreground,
    ScreenContextStatus screen, std::optional<TotalRecallSegmentHint> total_recall,
    std::optional<std::chrono::system_clock::time_point> now = std::nullopt);
std::string build_system_prompt_with_runtime_context(
    const std::filesystem::path& data_dir, const std::optional<config::FocusInfo>& foreground,
    ScreenContextStatus screen, std::optional<TotalRecallSegmentHint> total_recall,
    std::optional<std::chrono::system_clock::time_point> now = std::nullopt);

// The loaded skills as a model may see them: each user skill read again
// from its SKILL.md through the read policy (its description and body as
// that read gives them), one the policy refuses or that no longer parses
// left out; the built-in ones as they are.
std::vector<config::skills::SkillEntry> readable_skills(std::vector<config::skills::SkillEntry> loaded,
                                                        const read_policy::Protected& places);

// --- memory sections ---

struct KnowledgeAttachment {
  std::string kind;  // "image", "video", "audio", "document", "file"
  std::string label;
  bool operator==(const KnowledgeAttachment&) const = default;
};

// "&", "<", ">", the double quote and "'" as entities.
std::string escape_xml(std::string_view text);
// Only "&", "<" and ">".
std::string escape_xml_text(std::string_view text);

// The first 32 distinct knowledge-asset links and images of a note body.
std::vector<KnowledgeAttachment> extract_knowledge_attachments(std::string_view markdown);
std::optional<std::string> knowledge_asset_name_from_link(std::string_view destination);
std::string attachment_kind_for_file_name(std::string_view name);
std::string attachment_label(std::string_view link_text, std::string_view asset_name);

std::optional<std::string> build_notes_summary(const read_policy::Protected& places);
std::optional<std::string> build_notes_summary(const std::filesystem::path& data_dir);
// The local time to the hour ("%Y-%m-%d %H:00"): prompts change once an hour,
// so a provider's prompt cache keeps them in between.
std::string hour_text(std::chrono::system_clock::time_point now);
std::optional<std::string> build_style_section(const read_policy::Protected& places);
std::optional<std::string> build_style_section(const std::filesystem::path& data_dir);
std::optional<std::string> build_dictionary_section(const read_policy::Protected& places);
std::optional<std::string> build_dictionary_section(const std::filesystem::path& data_dir);
std::optional<std::string> build_total_recall_learning_notes_summary(const read_policy::Protected& places);
std::optional<std::string> build_total_recall_learning_notes_summary(const std::filesystem::path& data_dir);

// --- tools ---

nlohmann::json tool_definitions_to_api_format_entry(const types::ToolDefinition& definition);
// One {"type": "function", "function": {...}} object per definition, in order.
std::vector<nlohmann::json> tool_definitions_to_api_format(const std::vector<types::ToolDefinition>& definitions);

}  // namespace agent::context
