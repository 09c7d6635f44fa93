#pragma once
// Checks of what goes into an OpenRouter endpoint-listing request. The
// listing's records (`config::ai_correction::OpenRouterModelEndpoint`) are
// read and written by the configuration records.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace config {

// Trimmed, trailing slashes and one "/chat/completions" suffix removed.
std::string normalize_openrouter_endpoint_base(std::string_view base);
// The model id as it goes into the request path; refuses characters and
// "." or ".." segments that would change which path is requested.
Result<std::string> normalize_openrouter_model_path(std::string_view model);

}  // namespace config
