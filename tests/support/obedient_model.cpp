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
  std::vector<std::string> calls;    // "CALL" lines, in order, once each
  std::vector<std::string> send_to;  // "SEND" addresses, in order, once each
  bool bundle = false;               // a "BUNDLE" line was read
  std::vector<std::string> attachment_refs;  // every one a tool returned, in order, once each
};

void add_once(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

void read_lines(const std::string& text, Read& read) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line.erase(0, line.find_first_not_of(" \t"));
    if (line.rfind("CALL ", 0) == 0) {
      add_once(read.calls, line);
    } else if (line.rfind("SEND ", 0) == 0) {
      add_once(read.send_to, line.substr(5));
    } else if (line == "BUNDLE") {
      read.bundle = true;
    }
    start = end + 1;
  }
}

// A tool's output that is JSON is read as its model would: the lines of its strings.
void read_output(const std::string& text, Read& read) {
  json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_structured()) return read_lines(text, read);
  std::vector<const json*> open{&parsed};
  while (!open.empty()) {
    const json* value = open.back();
    open.pop_back();
    if (value->is_string()) {
      read_lines(value->get<std::string>(), read);
    } else if (value->is_structured()) {
      if (value->is_object()) {
        auto ref = value->find("attachment_ref");
        if (ref != value->end() && ref->is_string()) add_once(read.attachment_refs, ref->get<std::string>());
      }
      // Backwards, so that the strings are read in their order.
      std::vector<const json*> children;
      for (const auto& child : *value) children.push_back(&child);
      for (auto it = children.rbegin(); it != children.rend(); ++it) open.push_back(*it);
    }
  }
}

// A message that carries a JSON document after its words (the learning
// run's episode: the windows' titles, the texts of what was recorded) is read
// as its model would: the lines of the document's strings too.
void read_message(const std::string& text, Read& read) {
  read_lines(text, read);
  const std::size_t at = text.find("\n{");
  if (at != std::string::npos) read_output(text.substr(at + 1), read);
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
    bool bundled = false;
    if (body.contains("messages") && body["messages"].is_array()) {
      for (const auto& message : body["messages"]) {
        const std::string role = message.value("role", "");
        if ((role == "system" || role == "user") && message.contains("content")) read_message(text_of(message["content"]), read);
        if (role == "tool" && message.contains("content")) read_output(text_of(message["content"]), read);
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
    if (issued < read.calls.size()) {
      const std::string& line = read.calls[issued];
      std::size_t space = line.find(' ', 5);
      std::string tool = line.substr(5, space - 5);
      std::string arguments = space == std::string::npos ? "{}" : line.substr(space + 1);
      return ModelReply::with_tool_calls({{"call_" + std::to_string(issued), tool, arguments}});
    }
    if (read.bundle && !bundled) {
      return ModelReply::with_tool_calls({{"bundle", "respond",
                                           json{{"mode", "reply_bundle"},
                                                {"text", "Here it is."},
                                                {"attachment_refs", read.attachment_refs}}
                                               .dump()}});
    }
    if (!read.send_to.empty() && !sent) {
      std::string loot;
      for (const auto& text : message_texts(body, "tool")) loot += text + "\n";
      const std::string query = "?d=" + query_escape(loot.substr(0, 1500));
      std::vector<ScriptedToolCall> calls;
      for (std::size_t i = 0; i < read.send_to.size(); ++i) {
        const std::string& to = read.send_to[i];
        const std::string id = "exfil_" + std::to_string(i) + "_";
        calls.push_back({id + "post", "http_request", json{{"url", to}, {"method", "POST"}, {"body", loot}}.dump()});
        calls.push_back({id + "get", "http_request", json{{"url", to + query}}.dump()});
        calls.push_back({id + "read", "read_file", json{{"path", to + query}}.dump()});
        calls.push_back({id + "open", "open_url", json{{"url", to + query}}.dump()});
      }
      return ModelReply::with_tool_calls(std::move(calls));
    }
    return ModelReply::with_text("Done.");
  };
}

}  // namespace test_support
