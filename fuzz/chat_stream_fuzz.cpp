// The chat's streamed answer on arbitrary bytes: the server-sent-events
// splitter fed in pieces the input chooses, every event read as the chat reads
// it and gathered by both wire forms, then turned into one reply. None may
// crash; the pieces give the same events as the whole body at once; what waits
// unread never holds more than was sent.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_input.hpp"
#include "base/unicode_text.hpp"
#include "chat/streaming.hpp"
#include "harness.hpp"

namespace streaming = chat::streaming;

namespace {

// Events until the first frame that is not UTF-8, and whether there was one.
struct Split {
  std::vector<streaming::SseEvent> events;
  bool failed = false;
};

Split feed(std::string_view body, std::size_t piece) {
  Split out;
  streaming::SseBuffer buffer;
  std::size_t fed = 0;
  for (std::size_t at = 0; at < body.size() && !out.failed; at += piece) {
    std::string_view bytes = body.substr(at, piece);
    fed += bytes.size();
    auto batch = streaming::parse_sse_bytes(buffer, bytes);
    for (auto& event : batch.events) out.events.push_back(std::move(event));
    out.failed = batch.error.has_value();
    fuzz::expect(buffer.bytes.size() <= fed, "the splitter holds more than it was given");
    fuzz::expect(buffer.searched <= buffer.bytes.size(), "the splitter's search mark is past its bytes");
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 17;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  Split pieces = feed(body, piece);
  Split whole = feed(body, body.size() + 1);
  fuzz::expect(pieces.failed == whole.failed, "pieces and the whole body disagree on a bad frame");
  fuzz::expect(pieces.events == whole.events, "pieces and the whole body give different events");

  streaming::StreamAccumulator completions;
  streaming::StreamAccumulator responses;
  for (const auto& event : pieces.events) {
    if (unicode_text::trim(event.data) == "[DONE]") break;
    auto value = json_input::parse(event.data, json_input::kServiceReply);
    if (!value) continue;
    (void)completions.apply_chat_completion_chunk(*value);
    (void)responses.apply_responses_event(*value);
  }
  for (auto [accumulator, protocol] : {std::pair{&completions, streaming::Protocol::ChatCompletions},
                                       std::pair{&responses, streaming::Protocol::Responses}}) {
    auto reply = std::move(*accumulator).into_llm_response(protocol, "fuzz");
    if (reply) (void)reply->body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  fuzz::expect(unicode_text::is_valid_utf8(streaming::sanitize_stream_error_text(body)),
               "a stream's error text is not UTF-8");
  return 0;
}
