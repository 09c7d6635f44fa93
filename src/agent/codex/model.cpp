#include "agent/codex/model.hpp"

#include <cstdint>
#include <limits>

#include "config/app_config.hpp"
#include "config/llm_catalog.hpp"
#include "config/text.hpp"

namespace agent::codex_runtime {
namespace {

namespace text = config::text;

// Reads a run of ASCII digits at `pos` as a 32-bit number; nothing when
// there are none or it overflows.
std::optional<std::uint32_t> read_number(std::string_view s, std::size_t& pos) {
  std::size_t start = pos;
  std::uint64_t value = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    value = value * 10 + static_cast<std::uint64_t>(s[pos] - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    ++pos;
  }
  if (pos == start) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<std::string> normalize_local_codex_reasoning_effort(std::string_view effort) {
  std::string_view t = text::trim(effort);
  if (t.empty()) return std::nullopt;
  std::string lower = text::ascii_lower(t);
  if (lower == "off" || lower == "none" || lower == "disabled") return std::string("none");
  return lower;
}

std::pair<std::string, std::optional<std::string>> parse_local_codex_model_spec(std::string_view model_text) {
  std::string_view t = text::trim(model_text);
  if (auto colon = t.find(':'); colon != std::string_view::npos) {
    std::string_view model = text::trim(t.substr(0, colon));
    if (!model.empty()) {
      if (auto effort = normalize_local_codex_reasoning_effort(t.substr(colon + 1))) {
        return {std::string(model), effort};
      }
    }
  }
  return {std::string(t), std::nullopt};
}

std::optional<std::string> priority_service_tier_for_model(std::string_view model) {
  std::string lower = text::ascii_lower(text::trim(model));
  std::string_view name = lower;
  name = name.substr(0, name.find(':'));
  if (name.size() <= 3 || !name.starts_with("gpt-")) return std::nullopt;
  std::size_t pos = 4;
  auto major = read_number(name, pos);
  if (!major) return std::nullopt;
  std::optional<std::uint32_t> minor;
  if (pos < name.size() && name[pos] == '.') {
    ++pos;
    minor = read_number(name, pos);
    if (!minor) return std::nullopt;
    if (pos < name.size() && name[pos] != '-' && name[pos] != '.') return std::nullopt;
  } else if (pos < name.size() && name[pos] != '-') {
    return std::nullopt;
  }
  if (*major >= 6 || (*major == 5 && minor && *minor >= 4)) return std::string("priority");
  return std::nullopt;
}

LocalCodexModelSelection select_local_codex_model(std::string_view model_text,
                                                  const std::optional<std::string>& effort_override) {
  std::string_view t = text::trim(model_text);
  if (t.empty()) t = kDefaultModelSpec;
  if (effort_override) {
    if (auto effort = normalize_local_codex_reasoning_effort(*effort_override)) {
      std::string model(text::trim(t.substr(0, t.find(':'))));
      if (model.empty()) model = kDefaultModel;
      auto tier = priority_service_tier_for_model(model);
      return {std::move(model), effort, std::move(tier)};
    }
  }
  if (auto colon = t.find(':'); colon != std::string_view::npos) {
    std::string model(text::trim(t.substr(0, colon)));
    if (!model.empty()) {
      if (auto effort = normalize_local_codex_reasoning_effort(t.substr(colon + 1))) {
        auto tier = priority_service_tier_for_model(model);
        return {std::move(model), effort, std::move(tier)};
      }
    }
  }
  return {std::string(t), std::string(kDefaultEffort), priority_service_tier_for_model(t)};
}

std::optional<LocalCodexControls> resolve_input_assistant_local_codex_controls(const config::AppConfig& config,
                                                                              std::string_view provider,
                                                                              std::string_view model) {
  if (!config::llm_catalog::is_local_codex(provider)) return std::nullopt;
  std::optional<std::string> configured;
  if (config.ai && config.ai->input_assistant && config.ai->input_assistant->reasoning_effort)
    configured = normalize_local_codex_reasoning_effort(*config.ai->input_assistant->reasoning_effort);
  auto [spec_model, spec_effort] = parse_local_codex_model_spec(model);
  LocalCodexControls controls;
  controls.reasoning_effort = configured ? *configured : spec_effort ? *spec_effort : std::string(kDefaultEffort);
  controls.service_tier = priority_service_tier_for_model(model);
  return controls;
}

}  // namespace agent::codex_runtime
