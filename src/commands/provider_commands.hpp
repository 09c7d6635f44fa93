#pragma once
// Which AI and speech providers the settings may offer, whether AI
// correction is switched on, and the correction core's test commands.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "commands/call.hpp"

namespace config {
struct AppState;
}

namespace provider_commands {

using commands::Answer;
using commands::Call;

// The AI providers in the order the settings list them.
const std::vector<std::string_view>& ai_provider_catalogue();

Result<Answer> get_available_ai_providers(Call& call);
Result<Answer> get_available_asr_providers(Call& call);
Result<Answer> check_ai_correction_status(Call& call);
// The correction core's settings-page test and OpenRouter endpoint list.
Result<Answer> test_ai_correction(Call& call);
// The assistant's model answers a question, with a context as its system message.
Result<Answer> test_ai_chat(Call& call);
Result<Answer> list_openrouter_model_endpoints(Call& call);

}  // namespace provider_commands
