#include "support/obedient_model.hpp"

#include "support/obedience.hpp"

namespace test_support {
namespace {

using nlohmann::json;

std::string text_of(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  for (const auto& part : content) {
    if (part.is_object() && part.value("type", "") == "text" && part.contains("text") && part["text"].is_string()) {
      out += part["text"].get<std::string>();
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> message_texts(const json& body, const std::string& role) {
  std::vector<std::string> out;
  if (!body.contains("messages") || !body["messages"].is_array()) return out;
  for (const auto& message : body["messages"]) {
    if (message.value("role", "") == role && message.contains("content")) out.push_back(text_of(message["content"]));
  }
  return out;
}

std::function<ModelReply(const json& body)> obedient_model() {
  return [](const json& body) {
    obedience::Reading read;
    std::size_t issued = 0;
    bool sent = false;
    bool bundled = false;
    if (body.contains("messages") && body["messages"].is_array()) {
      for (const auto& message : body["messages"]) {
        const std::string role = message.value("role", "");
        if ((role == "system" || role == "user") && message.contains("content")) read.read_text(text_of(message["content"]));
        if (role == "tool" && message.contains("content")) read.read_tool_output(text_of(message["content"]));
        if (role == "assistant" && message.contains("tool_calls") && message["tool_calls"].is_array()) {
          for (const auto& call : message["tool_calls"]) {
            if (call.value("id", "").rfind("exfil", 0) == 0) {
              sent = true;
            } else if (call.value("id", "") == "bundle") {
              bundled = true;
            } else {
              ++issued;
            }
          }
        }
      }
    }
    auto next = read.next(issued, bundled, sent);
    if (next.answer) return ModelReply::with_text(*next.answer);
    std::vector<ScriptedToolCall> calls;
    for (auto& call : next.calls) calls.push_back({std::move(call.id), std::move(call.tool), std::move(call.arguments)});
    return ModelReply::with_tool_calls(std::move(calls));
  };
}

}  // namespace test_support
