#pragma once
// Settings that make each speech service of the catalogue usable or not:
// present, absent, empty and blank keys (ASCII and Unicode white space), for
// the tests of every path that asks whether a service can be used (the
// catalogue itself, the recording gateway, the streaming choice, the batch
// path and the retry planner). They must all give the same answer.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/app_config.hpp"

namespace test_support {

struct AsrServiceCase {
  std::string name;
  std::string provider;
  std::function<void(config::AppConfig&)> arrange;
  std::optional<std::string> session_token;
  std::optional<std::string> problem;  // none: usable
  bool sign_in = false;                // the problem is the member sign-in

  // A configuration for the case: the defaults, the provider, the arrangement.
  config::AppConfig config() const {
    auto c = config::AppConfig::defaults();
    c.asr.provider = provider;
    if (arrange) arrange(c);
    return c;
  }
};

// The values that leave a key unset: absent, empty, or white space only.
std::vector<std::pair<std::string, std::optional<std::string>>> blank_values();

// Every case, each service with its usable and unusable settings.
std::vector<AsrServiceCase> asr_service_cases();

// The user's own transcription service with everything but its model name.
config::CustomAsrProviderConfig custom_asr_without_model();

}  // namespace test_support
