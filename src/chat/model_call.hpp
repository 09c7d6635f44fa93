#pragma once
// One model call of a chat round: a streamed request first, so that the page
// sees the answer grow ("assistant_delta" with the whole text so far), then,
// when the stream failed before anything was shown, the agent model client's
// ordinary request with its retries (also the only way for Claude and
// Gemini). A stream that stalls ends after an idle limit between chunks; a
// long answer that keeps coming is cut only at a generous overall cap. A stop
// ends the call where it stands and never starts a fallback.
#include <atomic>
#include <chrono>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/llm_client.hpp"
#include "agent/types.hpp"
#include "chat/model_resolution.hpp"

namespace rt {
class Clock;
}

namespace chat::runner {

struct StreamLimits {
  // No byte of the answer for this long ends the stream.
  std::chrono::milliseconds idle{std::chrono::seconds(120)};
  // The whole exchange, however steadily the answer arrives.
  std::chrono::milliseconds overall{std::chrono::minutes(30)};
};

struct ModelCallInput {
  const std::vector<nlohmann::json>* messages = nullptr;  // the system prompt first
  const std::vector<nlohmann::json>* tools = nullptr;
  const model::ChatLlmConfig* llm = nullptr;
  std::string session_id;
  std::stop_token stop;  // the turn's cancel
  rt::Clock* clock = nullptr;  // the limits' clock; the default clock when null
  StreamLimits limits;
  // Retry waits of the fallback; a random draw when null.
  const agent::llm_client::Jitter* jitter = nullptr;
  // What the turn was started under, judged as each request goes; none: no premise.
  const agent::types::RunPremise* premise = nullptr;
};

struct ModelCallReply {
  agent::types::LlmResponse response;
  bool streamed = false;
};

struct ModelCallFailure {
  std::string raw;  // for the log; never shown
  bool cancelled = false;
  // What the page had already been shown of the answer when it failed.
  std::optional<std::string> shown_text;
  // What went wrong, read where the answer arrived; the sentence shown goes by it.
  agent::llm_client::FailureKind kind = agent::llm_client::FailureKind::Server;
};

// Called with the whole text so far each time it grows, on the caller's thread.
using TextShown = std::function<void(const std::string&)>;
std::expected<ModelCallReply, ModelCallFailure> call_model(const ModelCallInput& input, const TextShown& on_text);

// The text of `body` (an object) with `messages` as its "messages", exactly
// as the JSON library writes the whole (keys in order, no white space, bytes
// that are not UTF-8 replaced), without copying the messages into it.
std::string body_text_with_messages(const nlohmann::json& body, const std::vector<nlohmann::json>& messages);

}  // namespace chat::runner
