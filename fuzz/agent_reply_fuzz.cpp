// The agent model client's readers on an arbitrary reply body, for each wire
// family: text, tool calls, usage, the failure texts and the call's trace.
// None may crash, and what the program accepts from a reply it can store in a
// run record and read back: the reply itself, the calls' arguments and the
// next request that carries them.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "agent/llm_client.hpp"
#include "agent/run_persist.hpp"
#include "base/json_input.hpp"
#include "base/unicode_text.hpp"
#include "config/record.hpp"
#include "harness.hpp"

namespace llm = agent::llm_client;
namespace types = agent::types;
using nlohmann::json;

namespace {

// The record of a run that got `reply` and asked again with its calls.
types::AgentRunDetail record_of(const types::LlmResponse& reply, const std::vector<types::ToolCall>& calls) {
  std::vector<json> conversation = {json{{"role", "system"}, {"content", "s"}}, json{{"role", "user"}, {"content", "u"}}};
  conversation.push_back(json{{"role", "assistant"}, {"tool_calls", agent::runner::build_tool_calls_json(calls)}});
  for (const auto& call : calls) {
    conversation.push_back(json{{"role", "tool"}, {"tool_call_id", call.id}, {"tool_name", call.name}, {"content", "ok"}});
  }
  const std::vector<json> tools = {
      json::parse(R"({"type":"function","function":{"name":"t","description":"d","parameters":{"type":"object"}}})")};
  types::AgentRunDetail run;
  run.run_id = "run_1_00000000";
  run.created_at = "2024-01-01T00:00:00+00:00";
  run.provider = reply.provider;
  std::vector<types::LlmCallTrace> traces;
  llm::LlmTraceContext trace{1, "agent_loop", &traces, 1};
  llm::push_llm_trace(&trace, reply.provider, "m", "https://x/v1", json::object(), 200, 1, *reply.body, std::nullopt,
                      std::nullopt);
  llm::push_llm_trace(&trace, reply.provider, "m", "https://x/v1",
                      llm::build_request_body(conversation, tools, "m", reply.provider, std::nullopt, std::nullopt),
                      std::nullopt, 1, std::nullopt, std::string("e"), std::nullopt);
  run.llm_calls = std::move(traces);
  for (const auto& call : calls) {
    types::ToolResult result;
    result.output = "ok";
    run.tool_executions.push_back(agent::run_persist::tool_execution_trace_success(1, call, result));
  }
  run.messages = agent::run_persist::normalize_messages_for_persistence(conversation, {});
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  std::string_view text(reinterpret_cast<const char*>(data), size);

  for (const char* provider : {"openai", "claude", "gemini", "zhipu", "custom"}) {
    (void)llm::classify_error_answer(provider, 400, text, std::nullopt);
  }
  (void)llm::parse_retry_after_seconds(text);
  fuzz::expect(unicode_text::is_valid_utf8(llm::sanitize_error_text(unicode_text::sanitize_utf8(text))),
               "an error text made invalid UTF-8");
  (void)llm::trace_response_body_from_text(text);

  auto body = json_input::parse(text, json_input::kServiceReply);
  if (!body) return 0;
  for (const char* provider : {"openai", "claude", "gemini", "custom"}) {
    types::LlmResponse reply{provider, *body};
    (void)llm::extract_content(reply);
    auto calls = llm::extract_tool_calls(reply);
    (void)llm::extract_usage(reply);
    types::SessionUsage usage;
    llm::add_reply_to_usage(usage, reply);
    for (const auto& call : calls) {
      if (call.argument_error) (void)llm::invalid_arguments_message(call);
    }
    // A body of null is stored as null and read back as no body: the first
    // read may settle such a value, from then on the record must not change.
    auto first = agent::run_persist::serialize_run(record_of(reply, calls));
    auto settled = config::record::from_text<types::AgentRunDetail>(first, json_input::kRunRecord.max_depth);
    if (!settled) fuzz::broken("a run record of an accepted reply does not read back: " + settled.error());
    auto stored = agent::run_persist::serialize_run(*settled);
    auto back = config::record::from_text<types::AgentRunDetail>(stored, json_input::kRunRecord.max_depth);
    if (!back) fuzz::broken("a run record read back once does not read back again: " + back.error());
    if (auto again = agent::run_persist::serialize_run(*back); again != stored) {
      fuzz::broken("a run record changed on a read back:\n" + stored + "\nread back as:\n" + again);
    }
  }
  return 0;
}
