#include "support/model_server.hpp"

#include <stop_token>

#include "rt/clock.hpp"

namespace test_support {

namespace {

using nlohmann::json;

ModelFamily family_of(const std::string& path) {
  if (path.ends_with("/responses")) return ModelFamily::Responses;
  if (path.ends_with("/messages")) return ModelFamily::Claude;
  if (path.ends_with(":generateContent")) return ModelFamily::Gemini;
  return ModelFamily::ChatCompletions;
}

json arguments_value(const std::string& text) {
  json parsed = json::parse(text, nullptr, false);
  return parsed.is_discarded() ? json::object() : parsed;
}

json render_chat(const ModelReply& reply, std::size_t index) {
  json message = {{"role", "assistant"}, {"content", reply.text ? json(*reply.text) : json(nullptr)}};
  if (!reply.tool_calls.empty()) {
    json calls = json::array();
    for (const auto& call : reply.tool_calls) {
      json entry = {{"id", call.id}, {"type", "function"}, {"function", {{"name", call.name}, {"arguments", call.arguments}}}};
      if (call.thought_signature) entry["extra_content"] = {{"thought_signature", *call.thought_signature}};
      calls.push_back(std::move(entry));
    }
    message["tool_calls"] = std::move(calls);
  }
  json usage = {{"prompt_tokens", reply.usage.prompt_tokens},
                {"completion_tokens", reply.usage.completion_tokens},
                {"prompt_tokens_details", {{"cached_tokens", reply.usage.cached_tokens}}}};
  if (reply.usage.credits) usage["credits"] = *reply.usage.credits;
  return {{"id", "chatcmpl-" + std::to_string(index)},
          {"object", "chat.completion"},
          {"choices", json::array({{{"index", 0},
                                    {"message", std::move(message)},
                                    {"finish_reason", reply.tool_calls.empty() ? "stop" : "tool_calls"}}})},
          {"usage", std::move(usage)}};
}

json render_responses(const ModelReply& reply, std::size_t index) {
  json output = json::array();
  if (reply.reasoning_id) {
    output.push_back({{"type", "reasoning"},
                      {"id", *reply.reasoning_id},
                      {"summary", json::array()},
                      {"encrypted_content", "enc-" + *reply.reasoning_id}});
  }
  if (reply.text) {
    output.push_back({{"type", "message"},
                      {"id", "msg_" + std::to_string(index)},
                      {"role", "assistant"},
                      {"content", json::array({{{"type", "output_text"}, {"text", *reply.text}}})}});
  }
  for (const auto& call : reply.tool_calls) {
    output.push_back({{"type", "function_call"},
                      {"id", "fc_" + call.id},
                      {"call_id", call.id},
                      {"name", call.name},
                      {"arguments", call.arguments}});
  }
  return {{"id", "resp_" + std::to_string(index)},
          {"object", "response"},
          {"output", std::move(output)},
          {"usage",
           {{"input_tokens", reply.usage.prompt_tokens},
            {"output_tokens", reply.usage.completion_tokens},
            {"input_tokens_details", {{"cached_tokens", reply.usage.cached_tokens}}}}}};
}

json render_claude(const ModelReply& reply, std::size_t index) {
  json content = json::array();
  if (reply.text) content.push_back({{"type", "text"}, {"text", *reply.text}});
  for (const auto& call : reply.tool_calls) {
    content.push_back({{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", arguments_value(call.arguments)}});
  }
  return {{"id", "msg_" + std::to_string(index)},
          {"type", "message"},
          {"role", "assistant"},
          {"content", std::move(content)},
          {"stop_reason", reply.tool_calls.empty() ? "end_turn" : "tool_use"},
          {"usage",
           {{"input_tokens", reply.usage.prompt_tokens},
            {"output_tokens", reply.usage.completion_tokens},
            {"cache_read_input_tokens", reply.usage.cached_tokens}}}};
}

json render_gemini(const ModelReply& reply) {
  json parts = json::array();
  if (reply.text) parts.push_back({{"text", *reply.text}});
  for (const auto& call : reply.tool_calls) {
    json function_call = {{"name", call.name}, {"args", arguments_value(call.arguments)}};
    if (!call.id.empty()) function_call["id"] = call.id;
    json part = {{"functionCall", std::move(function_call)}};
    if (call.thought_signature) part["thoughtSignature"] = *call.thought_signature;
    parts.push_back(std::move(part));
  }
  return {{"candidates", json::array({{{"content", {{"role", "model"}, {"parts", std::move(parts)}}},
                                       {"finishReason", "STOP"}}})},
          {"usageMetadata",
           {{"promptTokenCount", reply.usage.prompt_tokens},
            {"candidatesTokenCount", reply.usage.completion_tokens},
            {"cachedContentTokenCount", reply.usage.cached_tokens}}}};
}

}  // namespace

ModelReply ModelReply::with_text(std::string text, ScriptedUsage usage) {
  ModelReply reply;
  reply.text = std::move(text);
  reply.usage = usage;
  return reply;
}

ModelReply ModelReply::with_tool_calls(std::vector<ScriptedToolCall> calls, std::optional<std::string> text) {
  ModelReply reply;
  reply.tool_calls = std::move(calls);
  reply.text = std::move(text);
  return reply;
}

ModelReply ModelReply::rate_limited(std::string retry_after) {
  return raw(429, R"({"error":{"message":"Rate limit reached for requests","type":"rate_limit_error"}})",
             {{"Retry-After", std::move(retry_after)}});
}

ModelReply ModelReply::unavailable() {
  return raw(503, R"({"error":{"message":"The engine is currently unavailable","type":"unavailable"}})");
}

ModelReply ModelReply::context_overflow() {
  return raw(400,
             R"({"error":{"message":"This model's maximum context length is 128000 tokens. However, your messages )"
             R"(resulted in 131072 tokens.","code":"context_length_exceeded"}})");
}

ModelReply ModelReply::raw(int status, std::string body, Headers headers) {
  ModelReply reply;
  reply.status = status;
  reply.raw_body = std::move(body);
  reply.headers = std::move(headers);
  return reply;
}

ModelReply ModelReply::cut_off(int status, std::string body) {
  ModelReply reply = raw(status, std::move(body));
  reply.cut = true;
  return reply;
}

json ModelServer::render(ModelFamily family, const ModelReply& reply, std::size_t index) {
  switch (family) {
    case ModelFamily::ChatCompletions: return render_chat(reply, index);
    case ModelFamily::Responses: return render_responses(reply, index);
    case ModelFamily::Claude: return render_claude(reply, index);
    case ModelFamily::Gemini: return render_gemini(reply);
  }
  return json();
}

ModelServer::ModelServer(rt::ManualClock* clock) : clock_(clock) {
  http_.on_any([this](HttpExchange& exchange) { serve(exchange); });
}

ModelServer::~ModelServer() = default;

std::string ModelServer::base_url() const { return http_.base_url() + "/v1"; }

void ModelServer::script(std::vector<ModelReply> replies) {
  std::lock_guard lock(mutex_);
  replies_.assign(std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end()));
}

void ModelServer::push(ModelReply reply) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(reply));
}

void ModelServer::respond_with(std::function<ModelReply(const json&)> responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

void ModelServer::on(const std::string& path, HttpServer::Handler handler) { http_.on(path, std::move(handler)); }

std::vector<ModelCall> ModelServer::calls() const {
  std::vector<ModelCall> out;
  for (const auto& request : http_.requests()) {
    ModelCall call;
    call.family = family_of(request.path);
    call.method = request.method;
    call.target = request.target;
    call.path = request.path;
    call.headers = request.headers;
    call.body_text = request.body;
    json body = json::parse(request.body, nullptr, false);
    call.body = body.is_discarded() ? json() : std::move(body);
    out.push_back(std::move(call));
  }
  return out;
}

bool ModelServer::wait_for_calls(std::size_t count) const { return http_.wait_for_requests(count); }

void ModelServer::release() { http_.release(); }

bool ModelServer::wait_for_stalled(std::size_t count) const { return http_.wait_for_held(count); }

void ModelServer::serve(HttpExchange& exchange) {
  std::optional<ModelReply> next;
  std::size_t index = 0;
  std::function<ModelReply(const json&)> responder;
  {
    std::lock_guard lock(mutex_);
    index = ++served_;
    if (!replies_.empty()) {
      next = std::move(replies_.front());
      replies_.pop_front();
    } else {
      responder = responder_;
    }
  }
  if (!next && responder) {
    json body = json::parse(exchange.request().body, nullptr, false);
    next = responder(body.is_discarded() ? json() : body);
  }
  if (!next) {
    exchange.respond(500, R"({"error":{"message":"model server: no scripted reply left"}})",
                     {{"Content-Type", "application/json"}});
    return;
  }
  const ModelReply& reply = *next;
  if (reply.delay.count() > 0) {
    if (!clock_) {
      exchange.respond(500, R"({"error":{"message":"model server: a delay needs a clock"}})");
      return;
    }
    clock_->sleep_until(clock_->now() + reply.delay, std::stop_token{});
  }
  if (!reply.stream_events.empty() || !reply.stream_chunks.empty() || reply.stall) {
    Headers head = reply.headers;
    head.emplace_back("Content-Type", "text/event-stream");
    exchange.send_head(reply.status, head);
    for (const auto& event : reply.stream_events) exchange.send_event(event);
    for (const auto& chunk : reply.stream_chunks) exchange.send(chunk);
    if (reply.stall) exchange.hold();
    return;
  }
  Headers head = reply.headers;
  if (reply.raw_body && reply.cut) {
    head.emplace_back("Content-Type", "application/json");
    head.emplace_back("Content-Length", std::to_string(reply.raw_body->size() * 2));
    exchange.send_head(reply.status, head);
    exchange.send(reply.raw_body->substr(0, reply.raw_body->size() / 2));
    exchange.reset();
    return;
  }
  if (reply.raw_body) {
    exchange.respond(reply.status, *reply.raw_body, head);
    return;
  }
  head.emplace_back("Content-Type", "application/json");
  exchange.respond(reply.status, render(family_of(exchange.request().path), reply, index).dump(), head);
}

}  // namespace test_support
