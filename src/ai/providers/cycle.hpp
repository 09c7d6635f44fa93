#pragma once
// The correction cycle the provider clients share: log the request (its shape,
// never its texts), send it through the shared HTTP client under one deadline
// over head and body, check the status, read and parse the answer, refuse an
// error member, take the text (tool arguments first), turn a safety signal
// into "content filtered", read the usage. Each client supplies its URL,
// headers, body and names. Also the correction tool `return_correction` in
// the forms the services take, and the two chat messages.
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <stop_token>
#include <string>
#include <string_view>

#include "ai/corrector.hpp"
#include "net/http_client.hpp"
#include "net/model_response.hpp"

namespace ai::providers {

// How a client names itself.
struct ClientNames {
  std::string_view error_name;   // "OpenAI" in "OpenAI API timeout after {}s"
  std::string_view log_name;     // "OpenAI" in "[AI] OpenAI request to {} ..."
  std::string_view payload_tag;  // "openai" in "[AI][openai] Request payload:"
};

struct CycleRequest {
  ClientNames names;
  std::string url;
  // Authorisation and the like; "Content-Type: application/json" is added.
  ai::common::HttpHeaders headers;
  // The routing key of the shared HTTP client.
  std::string http_provider;
  std::string_view model;
  bool use_function_call = false;
  std::uint64_t timeout_secs = 10;
  std::stop_token stop;
  // Reads the parsed answer; `extract_text_from_response` when empty.
  std::function<ai::common::ExtractedResponse(const nlohmann::json&)> extract;
};

corrector::AttemptResult run_correction_cycle(const CycleRequest& request, const nlohmann::json& body);

// "Authorization: Bearer <key>".
ai::common::HttpHeader bearer_authorization(std::string_view key);

// The tool's parameters schema: status, text and reason.
nlohmann::json return_correction_parameters();
// The flat form of the responses interface.
nlohmann::json return_correction_tool();
// The chat-completions form, and its forced choice.
nlohmann::json return_correction_chat_tool();
nlohmann::json return_correction_chat_tool_choice();
// The system and the user message of a chat-completions body: plain strings,
// or (with function calling) one text part each.
nlohmann::json chat_messages(std::string_view system_prompt, std::string_view text, bool use_function_call);

}  // namespace ai::providers
