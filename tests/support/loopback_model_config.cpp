#include "support/loopback_model_config.hpp"

namespace test_support {

void use_loopback_assistant_model(config::AppConfig& c, const std::string& base_url, const std::string& model) {
  c.ai->input_assistant = config::ai_correction::InputAssistantSettings{};
  c.ai->input_assistant->provider = "openai_compatible";
  auto& p = c.ai->providers->openai_compatible;
  if (!p) p = config::ai_correction::AiProviderConfig{};
  p->enabled = true;
  p->endpoint = base_url;
  p->api_key = "sk-test-key";
  p->model = model;
}

}  // namespace test_support
