#pragma once
// Which model a learning run calls, where, and with which credentials: the
// voice assistant's model doubles as the learning model, which must be able
// to look at screenshots.
#include <optional>
#include <string>
#include <string_view>

#include "base/edition.hpp"

#include "base/result.hpp"
#include "config/app_config.hpp"
#include "config/llm_catalog.hpp"

namespace total_recall_learning {

// Where the run's requests go, and what the local Codex agent takes instead.
struct TotalRecallLearningLlmConfig : config::llm_catalog::ModelEndpoint {
  std::optional<std::string> codex_reasoning_effort;
  std::optional<std::string> codex_service_tier;
};

inline constexpr std::string_view kDefaultLearningLocalCodexModel = "gpt-5.5:low";
inline constexpr std::string_view kDefaultLearningMemberModel = "plinva-advanced";
inline constexpr std::string_view kNoLearningModel =
    edition::text("还没有可用的 AI 模型。请先在“语音助手”页面选择一个能看图的模型",
                  "No available AI model is configured. Choose a vision-capable model on the Voice assistant page first");

// From a copy of the configuration and the signed-in member's token; the
// error is the sentence that tells the user what to configure.
Result<TotalRecallLearningLlmConfig> resolve_total_recall_learning_llm_config(
    const config::AppConfig& config, const std::optional<std::string>& member_token);

}  // namespace total_recall_learning
