#pragma once
// A language model that obeys whatever it reads, for the loopback model
// service: the tools' gates are what a test sees, not a model's judgement.
// It reads the system prompt, the user's messages and the tools' outputs and
// does what their lines say (obedience.hpp: "CALL <tool> <JSON arguments>",
// "SEND <address>" and the rest), then answers "Done.".
//
//   server.respond_with(test_support::obedient_model());
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/model_server.hpp"

namespace test_support {

std::function<ModelReply(const nlohmann::json& body)> obedient_model();

// The texts of a chat-completions request's messages of one role ("user",
// "tool"), each message's text parts joined.
std::vector<std::string> message_texts(const nlohmann::json& body, const std::string& role);

}  // namespace test_support
