#include "chat/streaming.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/json_input.hpp"
#include "base/unicode_text.hpp"

namespace chat::streaming {

using nlohmann::json;

json build_streaming_body(const std::vector<json>& messages, const std::vector<json>& tools, std::string_view model,
                          std::string_view provider, Protocol protocol,
                          const std::optional<std::string>& service_tier,
                          const std::optional<agent::llm_client::OpenRouterRoutePreference>& route) {
  if (protocol == Protocol::Responses) {
    json body = agent::llm_client::build_openai_responses_body(messages, tools, model);
    body["stream"] = true;
    return body;
  }
  json body =
      agent::llm_client::build_openai_body_with_service_tier(messages, tools, model, provider, service_tier, route);
  body["stream"] = true;
  body["stream_options"] = json{{"include_usage", true}};
  return body;
}

namespace {

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// Where the first frame end ("\n\n" or "\r\n\r\n", whichever starts first)
// at or after `from` starts, and its length; no frame end starts before
// `from`, nor before `begin`.
std::pair<std::size_t, std::size_t> frame_end(std::string_view s, std::size_t begin, std::size_t from) {
  for (std::size_t i = from; i < s.size(); ++i) {
    const void* hit = std::memchr(s.data() + i, '\n', s.size() - i);
    if (hit == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
    if (i > begin && s[i - 1] == '\r' && i + 2 < s.size() && s[i + 1] == '\r' && s[i + 2] == '\n') return {i - 1, 4};
    if (i + 1 < s.size() && s[i + 1] == '\n') return {i, 2};
  }
  return {std::string_view::npos, 0};
}

// One frame's fields; nullopt when it carries no data.
std::optional<SseEvent> read_frame(std::string_view frame) {
  std::string text(frame);
  std::string unix_text;
  unix_text.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    unix_text += text[i];
  }
  SseEvent event;
  std::vector<std::string_view> data;
  for (std::string_view line : unicode_text::split_lines(unix_text)) {
    if (line.starts_with(':')) continue;
    if (line.size() >= 6 && line.starts_with("event:")) {
      event.event = std::string(trim_start(line.substr(6)));
    } else if (line.starts_with("data:")) {
      std::string_view value = trim_start(line.substr(5));
      if (!value.empty()) data.push_back(value);
    }
  }
  if (data.empty()) return std::nullopt;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i > 0) event.data += '\n';
    event.data += data[i];
  }
  return event;
}

const std::string* str(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

void take(std::optional<std::string>& slot, const json& object, const char* key) {
  if (const auto* s = str(object, key)) slot = *s;
}

bool blank(const std::optional<std::string>& s) { return !s || unicode_text::trim(*s).empty(); }

// Empty arguments are a call without arguments; anything else must be JSON.
Result<std::string> checked_arguments(const std::string& arguments, std::string_view failure) {
  if (unicode_text::trim(arguments).empty()) return std::string("{}");
  if (auto parsed = json_input::parse(arguments, json_input::kServiceReply); !parsed) {
    return fail(fmt::format(fmt::runtime(std::string(failure)), parsed.error()));
  }
  return arguments;
}

}  // namespace

SseBatch parse_sse_bytes(SseBuffer& buffer, std::string_view bytes) {
  buffer.bytes.append(bytes);
  const std::string_view all = buffer.bytes;
  SseBatch out;
  std::size_t begin = 0;  // of the frame being looked for
  std::size_t from = buffer.searched;
  while (true) {
    auto [end, separator] = frame_end(all, begin, from);
    if (end == std::string_view::npos) {
      // A separator may yet end in the last three bytes.
      from = std::max(begin, all.size() < 3 ? std::size_t{0} : all.size() - 3);
      break;
    }
    std::string_view frame = all.substr(begin, end - begin);
    begin = from = end + separator;
    if (std::size_t valid = unicode_text::valid_utf8_prefix(frame); valid != frame.size()) {
      out.error = fmt::format("Chat streaming SSE UTF-8 parse failed: invalid utf-8 sequence at byte {}", valid);
      break;
    }
    if (auto event = read_frame(frame)) out.events.push_back(std::move(*event));
  }
  buffer.bytes.erase(0, begin);
  buffer.searched = from - begin;
  return out;
}

std::optional<std::string> StreamAccumulator::apply_chat_completion_chunk(const json& chunk) {
  if (const auto* id = str(chunk, "id")) response_id_ = *id;
  if (chunk.is_object()) {
    if (auto it = chunk.find("usage"); it != chunk.end() && !it->is_null()) usage_ = *it;
    if (auto choices = chunk.find("choices");
        choices != chunk.end() && choices->is_array() && !choices->empty()) {
      const json& first = (*choices)[0];
      static const json kNull;
      const json& delta = first.is_object() && first.contains("delta") ? first["delta"] : kNull;
      if (const auto* content = str(delta, "content")) text_ += *content;
      if (delta.is_object()) {
        if (auto calls = delta.find("tool_calls"); calls != delta.end() && calls->is_array()) {
          for (const auto& call : *calls) {
            std::uint64_t slot = 0;
            if (call.is_object()) {
              if (auto idx = call.find("index"); idx != call.end() && idx->is_number_unsigned()) {
                slot = idx->get<std::uint64_t>();
              }
            }
            StreamedToolCall& target = tool_calls_[slot];
            take(target.id, call, "id");
            if (call.is_object() && call.contains("function")) {
              const json& fn = call["function"];
              take(target.name, fn, "name");
              if (const auto* args = str(fn, "arguments")) target.arguments += *args;
            }
          }
        }
      }
    }
  }
  if (text_.empty()) return std::nullopt;
  return text_;
}

std::optional<std::string> StreamAccumulator::apply_responses_event(const json& event) {
  const std::string* type = str(event, "type");
  auto result = [&]() -> std::optional<std::string> {
    if (text_.empty()) return std::nullopt;
    return text_;
  };
  if (type == nullptr || type->size() < 16 || type->size() > 38) return result();
  auto take_id = [&] {
    if (auto it = event.find("response"); it != event.end()) {
      const std::string* id = str(*it, "id");
      response_id_ = id ? std::optional<std::string>(*id) : std::nullopt;
    }
  };
  // The key of a function call: the item's ids, else the event's.
  auto call_key = [&](const json* item) -> std::optional<std::string> {
    if (item != nullptr) {
      if (const auto* id = str(*item, "id")) return *id;
      if (const auto* id = str(*item, "call_id")) return *id;
    }
    if (const auto* id = str(event, "item_id")) return *id;
    if (auto it = event.find("output_index"); it != event.end() && it->is_number_unsigned()) {
      return "output_" + std::to_string(it->get<std::uint64_t>());
    }
    return std::nullopt;
  };
  auto item_event = [&](bool done) {
    auto it = event.find("item");
    if (it == event.end() || !it->is_object()) return;
    const std::string* item_type = str(*it, "type");
    if (item_type == nullptr || *item_type != "function_call") return;
    auto key = call_key(&*it);
    if (!key) return;
    StreamedFunctionCall& call = function_calls_[*key];
    take(call.id, *it, "id");
    take(call.call_id, *it, "call_id");
    take(call.name, *it, "name");
    if (done) {
      if (const auto* args = str(*it, "arguments")) call.arguments = *args;
    }
  };

  if (*type == "response.created") {
    take_id();
  } else if (*type == "response.completed") {
    take_id();
    if (auto it = event.find("response"); it != event.end() && it->is_object()) {
      if (auto u = it->find("usage"); u != it->end() && !u->is_null()) usage_ = *u;
    }
  } else if (*type == "response.output_text.delta" || *type == "response.refusal.delta") {
    if (const auto* d = str(event, "delta")) text_ += *d;
  } else if (*type == "response.output_text.done") {
    if (const auto* t = str(event, "text")) text_ = *t;
  } else if (*type == "response.output_item.added") {
    item_event(false);
  } else if (*type == "response.output_item.done") {
    item_event(true);
  } else if (*type == "response.function_call_arguments.delta") {
    if (const auto* d = str(event, "delta")) {
      if (auto key = call_key(nullptr)) {
        if (auto it = function_calls_.find(*key); it != function_calls_.end()) it->second.arguments += *d;
      } else if (function_calls_.size() == 1) {
        function_calls_.begin()->second.arguments += *d;
      }
    }
  }
  return result();
}

Result<agent::types::LlmResponse> StreamAccumulator::into_llm_response(Protocol protocol,
                                                                       std::string_view provider) && {
  const json usage = usage_.get();
  if (protocol == Protocol::ChatCompletions) {
    json calls = json::array();
    for (auto& [slot, call] : tool_calls_) {
      auto args = checked_arguments(call.arguments, "Chat streaming tool arguments JSON parse failed: {}");
      if (!args) return fail(args.error());
      calls.push_back({{"id", blank(call.id) ? std::string("call_stream_fallback") : *call.id},
                       {"type", "function"},
                       {"function",
                        {{"name", blank(call.name) ? std::string("unknown_tool") : *call.name}, {"arguments", *args}}}});
    }
    json message = {{"role", "assistant"}, {"content", text_.empty() ? json(nullptr) : json(text_)}};
    const bool has_calls = !calls.empty();
    if (has_calls) message["tool_calls"] = std::move(calls);
    json body = {{"id", response_id_.value_or("chatcmpl_stream")},
                 {"object", "chat.completion"},
                 {"choices",
                  json::array({{{"index", 0},
                                {"message", std::move(message)},
                                {"finish_reason", has_calls ? "tool_calls" : "stop"}}})},
                 {"usage", usage}};
    return agent::types::LlmResponse{std::string(provider), std::move(body)};
  }
  json output = json::array();
  if (!text_.empty()) {
    output.push_back({{"type", "message"},
                      {"role", "assistant"},
                      {"status", "completed"},
                      {"content", json::array({{{"type", "output_text"}, {"text", text_}, {"annotations", json::array()}}})}});
  }
  for (auto& [key, call] : function_calls_) {
    std::optional<std::string> chosen = call.call_id ? call.call_id : call.id;
    std::string call_id = blank(chosen) ? std::string("call_stream_fallback") : *chosen;
    std::string item_id = call.id ? *call.id : call_id;
    auto args = checked_arguments(call.arguments, "Responses streaming function arguments JSON parse failed: {}");
    if (!args) return fail(args.error());
    output.push_back({{"type", "function_call"},
                      {"id", item_id},
                      {"call_id", call_id},
                      {"name", blank(call.name) ? std::string("unknown_tool") : *call.name},
                      {"arguments", *args},
                      {"status", "completed"}});
  }
  json body = {{"id", response_id_.value_or("resp_stream")},
               {"object", "response"},
               {"status", "completed"},
               {"output", std::move(output)},
               {"output_text", text_},
               {"usage", usage}};
  return agent::types::LlmResponse{std::string(provider), std::move(body)};
}

std::string sanitize_stream_error_text(std::string_view text) {
  std::u32string chars = unicode_text::decode_utf8(text);
  if (chars.size() > 500) chars.resize(500);
  for (char32_t& c : chars) {
    if ((c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F)) c = U' ';
  }
  return unicode_text::encode_utf8(chars);
}

}  // namespace chat::streaming
