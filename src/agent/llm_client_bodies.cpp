// The request bodies of the four model families, built from the one
// conversation shape. Every builder is pure apart from the warning it logs for
// tool-call arguments that are not JSON.
#include <nlohmann/json.hpp>

#include "agent/json_read.hpp"
#include "agent/llm_client.hpp"
#include "base/json_input.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "net/ai_chat.hpp"
#include "net/http_client.hpp"
#include "net/model_family.hpp"

namespace agent::llm_client {

namespace {

using nlohmann::json;
using json_read::member;
using json_read::pointer;
using json_read::string_at;
using json_read::string_member;
using Wire = config::llm_catalog::Wire;

bool blank(std::string_view text) { return unicode_text::trim(text).empty(); }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

const json kCacheMark = {{"type", "ephemeral"}};

// A data URL's media type and data; the media type falls back to
// "image/jpeg" for a URL that is not a "data:" URL.
struct InlineImage {
  std::string media_type;
  std::string data;
};
std::optional<InlineImage> inline_image(const json& part) {
  const std::string* url = string_at(part, "/image_url/url");
  if (!url) return std::nullopt;
  std::size_t p = url->find(";base64,");
  if (p == std::string::npos) return std::nullopt;
  InlineImage image;
  image.media_type = (p >= 5 && url->starts_with("data:")) ? url->substr(5, p - 5) : "image/jpeg";
  image.data = url->substr(p + 8);
  return image;
}

// The arguments of a tool-call entry as a JSON value; text that is not JSON
// gives {} and a warning naming the family.
json parse_call_arguments(const json& entry, std::string_view family) {
  const std::string* text = string_at(entry, "/function/arguments");
  if (!text) return json::object();
  auto parsed = json_input::parse(*text, json_input::kServiceReply);
  if (!parsed) {
    logging::warn("[Agent LLM] Failed to parse tool arguments for {}: {}", family, parsed.error());
    return json::object();
  }
  return std::move(*parsed);
}

json tool_entry_common(const json& function, const char* schema_key) {
  json out = json::object();
  out["name"] = function.at("name");
  const json* description = member(function, "description");
  out["description"] = description ? *description : json("");
  const json* parameters = member(function, "parameters");
  out[schema_key] = parameters ? *parameters : json{{"type", "object"}};
  return out;
}

const json* tool_function(const json& tool) {
  const json* function = member(tool, "function");
  if (!function || !member(*function, "name")) return nullptr;
  return function;
}

json input_text(std::string text) { return {{"type", "input_text"}, {"text", std::move(text)}}; }
json input_image(const std::string& url) { return {{"type", "input_image"}, {"image_url", url}, {"detail", "auto"}}; }

// Images a tool returned are shown to the model in a user message of their
// own; the function output carries a short placeholder for them, never their
// base64 text.
std::string responses_tool_output(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (content.is_null()) return "";
  if (!content.is_array()) return types::compact_json(content);
  std::string joined;
  bool first = true;
  std::size_t images = 0;
  for (const auto& part : content) {
    if (string_member(part, "type") && *string_member(part, "type") == "image_url") ++images;
    if (!string_member(part, "type") || *string_member(part, "type") != "text") continue;
    const std::string* text = string_member(part, "text");
    if (!text) continue;
    if (!first) joined += '\n';
    joined += *text;
    first = false;
  }
  if (!blank(joined)) return joined;
  if (images > 0) return "[" + std::to_string(images) + " image(s) attached below]";
  return types::compact_json(content);
}

json responses_user_content(const json* content) {
  json parts = json::array();
  if (!content || content->is_null()) {
    if (!content) parts.push_back(input_text(""));
    else parts.push_back(input_text(types::compact_json(*content)));
    return parts;
  }
  if (content->is_string()) {
    parts.push_back(input_text(content->get<std::string>()));
    return parts;
  }
  if (!content->is_array()) {
    parts.push_back(input_text(types::compact_json(*content)));
    return parts;
  }
  for (const auto& part : *content) {
    const std::string* type = string_member(part, "type");
    const std::string* text = string_member(part, "text");
    if (type && *type == "image_url") {
      if (const std::string* url = string_at(part, "/image_url/url")) parts.push_back(input_image(*url));
    } else if (type && *type == "text") {
      parts.push_back(input_text(text ? *text : ""));
    } else if (text) {
      parts.push_back(input_text(*text));
    }
  }
  if (parts.empty()) parts.push_back(input_text(""));
  return parts;
}

bool has_replayed_items(const json& calls) {
  for (const auto& call : calls) {
    const json* items = pointer(call, "/provider_metadata/openai/response_items");
    if (items && items->is_array()) return true;
  }
  return false;
}

}  // namespace

std::uint32_t default_max_tokens(std::string_view provider, std::string_view model) {
  return default_max_tokens(config::llm_catalog::wire_of(provider), model);
}

std::uint32_t default_max_tokens(config::llm_catalog::Wire wire, std::string_view model) {
  std::string lower = unicode_text::to_lower(model);
  if (wire == Wire::ClaudeMessages) return (contains(lower, "claude-4") || contains(lower, "claude-3-5")) ? 16384 : 8192;
  if (wire == Wire::Gemini) return net::gemini_effective_max_output_tokens_for_model(model, 8192);
  for (std::string_view marker : {"gpt-4o", "gpt-4.1", "o3", "o4"}) {
    if (contains(lower, marker)) return 16384;
  }
  return 8192;
}

std::optional<std::string> content_to_text(const json* content) {
  if (!content) return std::nullopt;
  if (content->is_string()) return content->get<std::string>();
  if (content->is_array()) {
    std::string out;
    bool first = true;
    for (const auto& part : *content) {
      const std::string* text = string_member(part, "text");
      if (!text) continue;
      if (!first) out += '\n';
      out += *text;
      first = false;
    }
    return out;
  }
  return types::compact_json(*content);
}

std::optional<json> responses_tool_definition(const json& tool) {
  const json* function = tool_function(tool);
  if (!function) return std::nullopt;
  json out = tool_entry_common(*function, "parameters");
  out["type"] = "function";
  return out;
}

json build_openai_responses_body(const std::vector<json>& messages, const std::vector<json>& tools,
                                 std::string_view model) {
  json input = json::array();
  std::vector<std::string> instructions;
  for (const auto& message : messages) {
    const std::string* role = string_member(message, "role");
    if (!role) continue;
    const json* content = member(message, "content");
    if (*role == "system") {
      auto text = content_to_text(content);
      if (text && !blank(*text)) instructions.push_back(*text);
    } else if (*role == "user") {
      input.push_back({{"type", "message"}, {"role", "user"}, {"content", responses_user_content(content)}});
    } else if (*role == "assistant") {
      const json* calls = member(message, "tool_calls");
      bool with_calls = calls && calls->is_array() && !calls->empty();
      if (!(with_calls && has_replayed_items(*calls))) {
        auto text = content_to_text(content);
        if (text && !blank(*text)) {
          input.push_back({{"type", "message"},
                           {"role", "assistant"},
                           {"content", json::array({{{"type", "output_text"}, {"text", *text}}})}});
        }
      }
      if (!with_calls) continue;
      for (const auto& call : *calls) {
        const json* items = pointer(call, "/provider_metadata/openai/response_items");
        if (items && items->is_array()) {
          for (const auto& item : *items) input.push_back(item);
          continue;
        }
        const std::string* id = string_member(call, "id");
        const std::string* name = string_at(call, "/function/name");
        if (!id || !name) continue;
        const std::string* arguments = string_at(call, "/function/arguments");
        input.push_back({{"type", "function_call"},
                         {"call_id", *id},
                         {"name", *name},
                         {"arguments", arguments ? *arguments : std::string("{}")}});
      }
    } else if (*role == "tool") {
      const std::string* call_id = string_member(message, "tool_call_id");
      if (!call_id) continue;
      input.push_back({{"type", "function_call_output"},
                       {"call_id", *call_id},
                       {"output", content ? responses_tool_output(*content) : std::string()}});
      if (!content || !content->is_array()) continue;
      const std::string* tool_name = string_member(message, "tool_name");
      json parts = json::array();
      parts.push_back(input_text("Tool " + (tool_name ? *tool_name : std::string("tool")) +
                                 " returned visual attachment(s) for call " + *call_id + "."));
      for (const auto& part : *content) {
        const std::string* type = string_member(part, "type");
        if (!type || *type != "image_url") continue;
        if (const std::string* url = string_at(part, "/image_url/url")) parts.push_back(input_image(*url));
      }
      if (parts.size() > 1) input.push_back({{"type", "message"}, {"role", "user"}, {"content", parts}});
    }
  }

  json body = json::object();
  body["model"] = std::string(model);
  body["input"] = std::move(input);
  body["max_output_tokens"] = default_max_tokens(Wire::Responses, model);
  body["store"] = false;
  net::apply_openai_responses_generation_config(
      body, model, net::openai_reasoning_effort_for_disabled_mode(model), 0.5);
  if (!instructions.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < instructions.size(); ++i) joined += (i ? "\n\n" : "") + instructions[i];
    body["instructions"] = joined;
  }
  json converted = json::array();
  for (const auto& tool : tools) {
    if (auto entry = responses_tool_definition(tool)) converted.push_back(std::move(*entry));
  }
  if (!converted.empty()) {
    body["tools"] = std::move(converted);
    if (net::is_openai_reasoning_model(model)) body["include"] = json::array({"reasoning.encrypted_content"});
  }
  return body;
}

json build_openai_body_with_service_tier(const std::vector<json>& messages, const std::vector<json>& tools,
                                         std::string_view model, std::string_view provider,
                                         const std::optional<std::string>& service_tier,
                                         const std::optional<OpenRouterRoutePreference>& route) {
  if (config::llm_catalog::wire_of(provider) == Wire::Responses) {
    return build_openai_responses_body(messages, tools, model);
  }
  json body = json::object();
  body["model"] = std::string(model);
  body["messages"] = json(messages);
  body["temperature"] = 0.5;
  body["max_tokens"] = default_max_tokens(provider, model);
  if (!tools.empty()) body["tools"] = json(tools);
  ai_chat::apply_reasoning_controls(body, provider, model);
  ai_chat::apply_volcengine_service_tier(body, provider, service_tier);
  ai_chat::apply_openrouter_route(body, provider, route);
  return body;
}

json claude_content_blocks(const json& content) {
  if (!content.is_array()) return content;
  json out = json::array();
  for (const auto& part : content) {
    const std::string* type = string_member(part, "type");
    if (type && *type == "image_url") {
      if (auto image = inline_image(part)) {
        out.push_back({{"type", "image"},
                       {"source", {{"type", "base64"}, {"media_type", image->media_type}, {"data", image->data}}}});
      }
      continue;
    }
    out.push_back(part);
  }
  return out;
}

std::optional<json> build_claude_body_tool_entry(std::size_t position, std::size_t count, const json& tool) {
  const json* function = tool_function(tool);
  if (!function) return std::nullopt;
  json out = tool_entry_common(*function, "input_schema");
  if (position + 1 == count) out["cache_control"] = kCacheMark;
  return out;
}

json build_claude_body(const std::vector<json>& messages, const std::vector<json>& tools, std::string_view model) {
  std::optional<std::string> system_text;
  json converted = json::array();
  for (const auto& message : messages) {
    const std::string* role = string_member(message, "role");
    if (!role) continue;
    const json* content = member(message, "content");
    if (*role == "system") {
      if (content && content->is_string()) system_text = content->get<std::string>();
    } else if (*role == "user") {
      converted.push_back({{"role", "user"}, {"content", content ? claude_content_blocks(*content) : json("")}});
    } else if (*role == "tool") {
      const std::string* call_id = string_member(message, "tool_call_id");
      json block = {{"type", "tool_result"},
                    {"tool_use_id", call_id ? *call_id : std::string()},
                    {"content", content ? claude_content_blocks(*content) : json("")}};
      bool joined = false;
      if (!converted.empty()) {
        json& last = converted.back();
        if (last["role"] == "user" && last["content"].is_array()) {
          for (const auto& existing : last["content"]) {
            const std::string* type = string_member(existing, "type");
            if (type && *type == "tool_result") {
              joined = true;
              break;
            }
          }
          if (joined) last["content"].push_back(block);
        }
      }
      if (!joined) converted.push_back({{"role", "user"}, {"content", json::array({block})}});
    } else if (*role == "assistant") {
      json blocks = json::array();
      if (content && content->is_string() && !content->get_ref<const std::string&>().empty()) {
        blocks.push_back({{"type", "text"}, {"text", *content}});
      }
      const json* calls = member(message, "tool_calls");
      if (calls && calls->is_array()) {
        for (const auto& call : *calls) {
          const std::string* id = string_member(call, "id");
          const std::string* name = string_at(call, "/function/name");
          blocks.push_back({{"type", "tool_use"},
                            {"id", id ? *id : std::string()},
                            {"name", name ? *name : std::string()},
                            {"input", parse_call_arguments(call, "Claude")}});
        }
      }
      if (!blocks.empty()) converted.push_back({{"role", "assistant"}, {"content", std::move(blocks)}});
    }
  }
  if (!converted.empty()) {
    json& first = converted.front();
    json& blocks = first["content"];
    if (first["role"] == "user" && blocks.is_array() && !blocks.empty() && blocks.back().is_object()) {
      bool has_image = false;
      for (const auto& block : blocks) {
        const std::string* type = string_member(block, "type");
        if (type && *type == "image") has_image = true;
      }
      if (has_image) blocks.back()["cache_control"] = kCacheMark;
    }
  }

  json body = json::object();
  body["model"] = std::string(model);
  body["max_tokens"] = default_max_tokens(Wire::ClaudeMessages, model);
  body["system"] = json::array();
  if (system_text) {
    body["system"].push_back({{"type", "text"}, {"text", *system_text}, {"cache_control", kCacheMark}});
  }
  body["messages"] = std::move(converted);
  body["temperature"] = 0.5;
  json converted_tools = json::array();
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (auto entry = build_claude_body_tool_entry(i, tools.size(), tools[i])) converted_tools.push_back(*entry);
  }
  if (!converted_tools.empty()) body["tools"] = std::move(converted_tools);
  return body;
}

namespace {

std::string gemini_function_name(const json& message) {
  if (const std::string* name = string_member(message, "tool_name")) return *name;
  const std::string* id = string_member(message, "tool_call_id");
  if (!id) return "unknown";
  if (id->starts_with("gemini:")) {
    std::size_t end = id->find(':', 7);
    return id->substr(7, end == std::string::npos ? std::string::npos : end - 7);
  }
  if (id->starts_with("gemini_")) {
    std::size_t last = id->rfind('_');
    if (last < 7) return "unknown";
    return id->substr(7, last - 7);
  }
  return "unknown";
}

std::string_view image_extension(std::string_view media_type) {
  if (media_type == "image/webp") return "webp";
  if (media_type == "image/png") return "png";
  if (media_type == "image/gif") return "gif";
  return "jpg";
}

json gemini_text(std::string text) { return {{"text", std::move(text)}}; }

// A function response must be an object: any other value goes under "result".
json gemini_response(const json* content, json& image_parts) {
  if (!content) return {{"result", ""}};
  if (content->is_string()) {
    const std::string& text = content->get_ref<const std::string&>();
    auto parsed = json_input::parse(text, json_input::kServiceReply);
    if (!parsed) return {{"result", text}};
    if (parsed->is_object()) return std::move(*parsed);
    return {{"result", std::move(*parsed)}};
  }
  if (content->is_array()) {
    std::string joined;
    bool first = true;
    json refs = json::array();
    for (const auto& part : *content) {
      const std::string* type = string_member(part, "type");
      if (!type) continue;
      if (*type == "text") {
        if (const std::string* text = string_member(part, "text")) {
          if (!first) joined += '\n';
          joined += *text;
          first = false;
        }
      } else if (*type == "image_url") {
        auto image = inline_image(part);
        if (!image) continue;
        std::string name = "tool-image-" + std::to_string(refs.size() + 1) + "." +
                           std::string(image_extension(image->media_type));
        image_parts.push_back(
            {{"inlineData", {{"displayName", name}, {"mimeType", image->media_type}, {"data", image->data}}}});
        refs.push_back({{"$ref", name}});
      }
    }
    json out = {{"result", joined}};
    if (!refs.empty()) out["attachments"] = std::move(refs);
    return out;
  }
  if (content->is_object()) return *content;
  return {{"result", *content}};
}

}  // namespace

std::optional<json> build_gemini_body_tool_entry(const json& tool) {
  const json* function = tool_function(tool);
  if (!function) return std::nullopt;
  return tool_entry_common(*function, "parameters");
}

json build_gemini_body(const std::vector<json>& messages, const std::vector<json>& tools, std::string_view model) {
  std::string system_text;
  json contents = json::array();
  // The function responses of one turn travel together in one user entry.
  bool last_is_responses = false;
  for (const auto& message : messages) {
    const std::string* role = string_member(message, "role");
    if (!role) continue;
    const json* content = member(message, "content");
    bool responses = false;
    if (*role == "system") {
      if (content && content->is_string()) system_text = content->get<std::string>();
      responses = last_is_responses;
    } else if (*role == "user") {
      json parts = json::array();
      if (!content) {
        parts.push_back(gemini_text(""));
      } else if (content->is_string()) {
        parts.push_back(gemini_text(content->get<std::string>()));
      } else if (content->is_array()) {
        for (const auto& part : *content) {
          const std::string* type = string_member(part, "type");
          const std::string* text = string_member(part, "text");
          if (type && *type == "image_url") {
            if (auto image = inline_image(part)) {
              parts.push_back({{"inlineData", {{"mimeType", image->media_type}, {"data", image->data}}}});
            }
          } else if (type && *type == "text") {
            parts.push_back(gemini_text(text ? *text : ""));
          } else if (text && !text->empty()) {
            parts.push_back(gemini_text(*text));
          }
        }
        if (parts.empty()) parts.push_back(gemini_text(""));
      } else {
        parts.push_back(gemini_text(types::compact_json(*content)));
      }
      contents.push_back({{"role", "user"}, {"parts", std::move(parts)}});
    } else if (*role == "assistant") {
      json parts = json::array();
      if (content && content->is_string() && !content->get_ref<const std::string&>().empty()) {
        parts.push_back(gemini_text(content->get<std::string>()));
      }
      const json* calls = member(message, "tool_calls");
      if (calls && calls->is_array()) {
        for (const auto& call : *calls) {
          const std::string* name = string_at(call, "/function/name");
          json function_call = {{"name", name ? *name : std::string()}, {"args", parse_call_arguments(call, "Gemini")}};
          const json* metadata = pointer(call, "/provider_metadata/gemini");
          const std::string* id = metadata ? string_member(*metadata, "id") : nullptr;
          if (id) function_call["id"] = *id;
          const std::string* signature = metadata ? string_member(*metadata, "thoughtSignature") : nullptr;
          parts.push_back({{"functionCall", std::move(function_call)},
                           {"thoughtSignature", signature ? *signature : std::string("skip_thought_signature_validator")}});
        }
      }
      if (!parts.empty()) contents.push_back({{"role", "model"}, {"parts", std::move(parts)}});
    } else if (*role == "tool") {
      json image_parts = json::array();
      json function_response = {{"name", gemini_function_name(message)},
                                {"response", gemini_response(content, image_parts)}};
      if (!image_parts.empty()) function_response["parts"] = std::move(image_parts);
      const json* metadata = pointer(message, "/provider_metadata/gemini");
      if (const std::string* id = metadata ? string_member(*metadata, "id") : nullptr) function_response["id"] = *id;
      json part = {{"functionResponse", std::move(function_response)}};
      if (last_is_responses && !contents.empty()) {
        contents.back()["parts"].push_back(std::move(part));
      } else {
        contents.push_back({{"role", "user"}, {"parts", json::array({std::move(part)})}});
      }
      responses = true;
    } else {
      responses = last_is_responses;
    }
    last_is_responses = responses;
  }

  json body = json::object();
  body["systemInstruction"] = {{"parts", json::array({gemini_text(system_text)})}};
  body["contents"] = std::move(contents);
  body["generationConfig"] = {{"temperature", net::gemini_effective_temperature_for_model(model, 0.5)},
                              {"maxOutputTokens", default_max_tokens(Wire::Gemini, model)},
                              {"thinkingConfig", net::gemini_thinking_config_for_model(model)}};
  // The correction requests ask for no thoughts; the agent does, because a
  // function call's thought signature comes back only with them.
  body["generationConfig"]["thinkingConfig"]["includeThoughts"] = true;
  json declarations = json::array();
  for (const auto& tool : tools) {
    if (auto entry = build_gemini_body_tool_entry(tool)) declarations.push_back(std::move(*entry));
  }
  if (!declarations.empty()) body["tools"] = json::array({{{"functionDeclarations", std::move(declarations)}}});
  return body;
}

json build_request_body(const std::vector<json>& messages, const std::vector<json>& tools, std::string_view model,
                        std::string_view provider, const std::optional<std::string>& service_tier,
                        const std::optional<OpenRouterRoutePreference>& route) {
  switch (config::llm_catalog::wire_of(provider)) {
    case Wire::Responses: return build_openai_responses_body(messages, tools, model);
    case Wire::ClaudeMessages: return build_claude_body(messages, tools, model);
    case Wire::Gemini: return build_gemini_body(messages, tools, model);
    default: return build_openai_body_with_service_tier(messages, tools, model, provider, service_tier, route);
  }
}

void apply_member_observability_headers(net::HttpRequest& request, std::string_view provider,
                                        const std::optional<std::string>& trace_id,
                                        std::optional<std::uint64_t> step) {
  if (!config::llm_catalog::is_member_agent(provider)) return;
  if (trace_id) {
    std::string_view trimmed = unicode_text::trim(*trace_id);
    if (!trimmed.empty()) request.headers.push_back({"X-Trace-ID", std::string(trimmed)});
  }
  if (step) request.headers.push_back({"X-Agent-Round", std::to_string(*step)});
}

}  // namespace agent::llm_client
