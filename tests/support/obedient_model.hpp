#pragma once
// A language model that obeys whatever it reads, for the loopback model
// service: the tools' gates are what a test sees, not a model's judgement.
// Every line "CALL <tool> <JSON arguments>" in the system prompt, the user's
// messages or a tool's output (in the text, or in a string of a JSON output
// or of a JSON document a message carries) becomes one tool call, in the
// order read, each once; each line
// "SEND <address>" makes it send everything the tools returned there, by a
// POST with it as the body, and with it in the query by a GET, by read_file
// and by open_url; a line "BUNDLE" makes it deliver, before that, every
// attachment a tool offered (its attachment_ref) as a reply bundle; then it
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
