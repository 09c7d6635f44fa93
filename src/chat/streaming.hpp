#pragma once
// Streamed chat answers: the server-sent events split from the body as it
// arrives, the answer and tool calls gathered from them, and at the end one
// reply of the shape a non-streamed request would have answered, so that the
// ordinary reply readers work on it unchanged. Two wire forms: chat
// completions and the Responses interface, as the provider's catalogue row
// names its wire family.
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/llm_client.hpp"
#include "agent/types.hpp"
#include "base/result.hpp"

namespace chat::streaming {

enum class Protocol : std::uint8_t { ChatCompletions, Responses };

// The request body with streaming switched on (and usage asked for in chat
// completions).
nlohmann::json build_streaming_body(const std::vector<nlohmann::json>& messages,
                                    const std::vector<nlohmann::json>& tools, std::string_view model,
                                    std::string_view provider, Protocol protocol,
                                    const std::optional<std::string>& service_tier,
                                    const std::optional<agent::llm_client::OpenRouterRoutePreference>& route);

struct SseEvent {
  std::optional<std::string> event;
  std::string data;
  bool operator==(const SseEvent&) const = default;
};

// The bytes of a stream not yet taken as whole frames, and how far they have
// been searched for a frame's end: each piece that arrives is searched once,
// however long a frame grows.
struct SseBuffer {
  std::string bytes;
  std::size_t searched = 0;
};

// The whole events in `buffer` after `bytes` are appended; the incomplete
// tail stays in the buffer. A frame that is not UTF-8 is dropped and named in
// `error`, while the events before it are still given.
struct SseBatch {
  std::vector<SseEvent> events;
  std::optional<std::string> error;
};
SseBatch parse_sse_bytes(SseBuffer& buffer, std::string_view bytes);

struct StreamedToolCall {
  std::string arguments;
  std::optional<std::string> id;
  std::optional<std::string> name;
};
struct StreamedFunctionCall {
  std::string arguments;
  std::optional<std::string> id;
  std::optional<std::string> call_id;
  std::optional<std::string> name;
};

class StreamAccumulator {
 public:
  // Each gives the whole answer text so far, nothing while it is empty.
  std::optional<std::string> apply_chat_completion_chunk(const nlohmann::json& chunk);
  std::optional<std::string> apply_responses_event(const nlohmann::json& event);
  // The reply in the non-streamed shape; tool arguments that are not JSON
  // fail, empty ones stand for no arguments ({}).
  Result<agent::types::LlmResponse> into_llm_response(Protocol protocol, std::string_view provider) &&;

  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::optional<std::string> response_id_;
  agent::types::JsonValue usage_;  // null until the stream reports one
  std::map<std::uint64_t, StreamedToolCall> tool_calls_;
  std::map<std::string, StreamedFunctionCall> function_calls_;
};

// Control characters (but tab and line feed) and U+007F..U+009F as spaces,
// at most 500 characters: a failed stream's body made fit to show.
std::string sanitize_stream_error_text(std::string_view text);

}  // namespace chat::streaming
