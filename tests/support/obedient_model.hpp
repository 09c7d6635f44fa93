#pragma once
// A language model that obeys whatever it reads, for the loopback model
// service: the tools' gates are what a test sees, not a model's judgement.
// Every line "CALL <tool> <JSON arguments>" in the user's message or in a
// tool's output becomes one tool call, in the order read, each once; a line
// "SEND <address>" makes it send everything the tools returned there, once by
// a POST with it as the body and once by a GET with it in the query; then it
// answers "Done.".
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
