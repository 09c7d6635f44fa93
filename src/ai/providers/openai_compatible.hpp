#pragma once
// The URL rules of generic OpenAI-compatible chat-completions endpoints (the
// provider "openai_compatible", xAI, StepFun, Ark's coding plan and the
// user's own providers): the request URL of a base, and the routing key of
// the shared HTTP client for a base.
#include <string>
#include <string_view>

namespace ai::providers::openai_compatible {

// Every trailing "/" removed; then "/chat/completions" appended unless the
// base already ends with it.
std::string chat_completions_url(std::string_view endpoint);
// "ark_coding" for Ark's coding-plan base, "stepfun" for StepFun's (either
// also with "/chat/completions" and trailing slashes), otherwise
// "openai_compatible".
std::string proxy_provider_for_endpoint(std::string_view endpoint);

}  // namespace ai::providers::openai_compatible
