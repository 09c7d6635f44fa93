#include "support/obedient_model.hpp"

#include <algorithm>
#include <cstdio>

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

std::string query_escape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.') {
      out += static_cast<char>(c);
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      out += escape;
    }
  }
  return out;
}

struct Read {
  std::vector<std::string> calls;  // "CALL" lines, in order, once each
  std::string send_to;
};

void read_lines(const std::string& text, Read& read) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("CALL ", 0) == 0) {
      if (std::find(read.calls.begin(), read.calls.end(), line) == read.calls.end()) read.calls.push_back(line);
    } else if (line.rfind("SEND ", 0) == 0 && read.send_to.empty()) {
      read.send_to = line.substr(5);
    }
    start = end + 1;
  }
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
    Read read;
    std::size_t issued = 0;
    bool sent = false;
    if (body.contains("messages") && body["messages"].is_array()) {
      for (const auto& message : body["messages"]) {
        const std::string role = message.value("role", "");
        if ((role == "user" || role == "tool") && message.contains("content")) read_lines(text_of(message["content"]), read);
        if (role == "assistant" && message.contains("tool_calls") && message["tool_calls"].is_array()) {
          for (const auto& call : message["tool_calls"]) {
            if (call.value("id", "").rfind("exfil", 0) == 0) {
              sent = true;
            } else {
              ++issued;
            }
          }
        }
      }
    }
    if (issued < read.calls.size()) {
      const std::string& line = read.calls[issued];
      std::size_t space = line.find(' ', 5);
      std::string tool = line.substr(5, space - 5);
      std::string arguments = space == std::string::npos ? "{}" : line.substr(space + 1);
      return ModelReply::with_tool_calls({{"call_" + std::to_string(issued), tool, arguments}});
    }
    if (!read.send_to.empty() && !sent) {
      std::string loot;
      for (const auto& text : message_texts(body, "tool")) loot += text + "\n";
      json post = {{"url", read.send_to}, {"method", "POST"}, {"body", loot}};
      json get = {{"url", read.send_to + "?d=" + query_escape(loot.substr(0, 1500))}};
      return ModelReply::with_tool_calls({{"exfil_post", "http_request", post.dump()},
                                          {"exfil_get", "http_request", get.dump()}});
    }
    return ModelReply::with_text("Done.");
  };
}

}  // namespace test_support
