#pragma once
// The voice assistant's model set to a loopback model server, as the tests of
// the runs that use it (assistant, learning) configure it.
#include <string>

#include "config/app_config.hpp"

namespace test_support {

// An OpenAI-compatible provider at `base_url` with a key and `model`.
void use_loopback_assistant_model(config::AppConfig& config, const std::string& base_url,
                                  const std::string& model = "vision-model");

}  // namespace test_support
