#pragma once
// The model controls of the local Codex runtime: one configured model text
// ("gpt-5.5:low") becomes the model, the reasoning effort and the service
// tier sent to the agent.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace config {
struct AppConfig;
}

namespace agent::codex_runtime {

inline constexpr std::string_view kDefaultModelSpec = "gpt-5.5:low";
inline constexpr std::string_view kDefaultModel = "gpt-5.5";
inline constexpr std::string_view kDefaultEffort = "low";

struct LocalCodexModelSelection {
  std::string model;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> service_tier;

  bool operator==(const LocalCodexModelSelection&) const = default;
};

// Lower-cased; "off", "none" and "disabled" read as "none"; blank gives nothing.
std::optional<std::string> normalize_local_codex_reasoning_effort(std::string_view effort);
// (model, effort) when the text is "model:effort" with both parts usable,
// else (the whole trimmed text, nothing).
std::pair<std::string, std::optional<std::string>> parse_local_codex_model_spec(std::string_view model_text);
// "priority" for gpt-5.4 and later minors of 5, and every gpt-6 and above.
std::optional<std::string> priority_service_tier_for_model(std::string_view model);
LocalCodexModelSelection select_local_codex_model(std::string_view model_text,
                                                  const std::optional<std::string>& effort_override);

// What the voice assistant asks of a local Codex provider.
struct LocalCodexControls {
  std::string reasoning_effort;
  std::optional<std::string> service_tier;

  bool operator==(const LocalCodexControls&) const = default;
};
// Nothing for a provider that is not a local Codex one. Otherwise the effort
// is the assistant's own setting, else the one written in `model`
// ("model:effort"), else "low"; the tier follows the model's name (the
// assistant's stored tier is not a Codex setting).
std::optional<LocalCodexControls> resolve_input_assistant_local_codex_controls(const config::AppConfig& config,
                                                                              std::string_view provider,
                                                                              std::string_view model);

}  // namespace agent::codex_runtime
