#include "processing/final_wait.hpp"

#include "base/localized.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "processing/deadline.hpp"

using localized::fill_placeholder;
using localized::format_localized;
using localized::kAsrFailedFallback;
using localized::localize_error_message;

namespace processing {

namespace {

std::string fill(std::string_view zh, std::string_view en, std::string_view value, bool localize) {
  if (!localize) return fill_placeholder(en, value);
  return format_localized(zh, en, localize_error_message(value, kAsrFailedFallback));
}

// The text is already in hand, or the outcome decided: a failed goodbye
// changes neither.
void close_after_outcome(asr::AsrStream& stream, const FinalWaitTexts& texts) {
  if (!texts.close_at_end) return;
  if (auto closed = stream.close(); !closed) logging::warn("{} Closing the stream failed: {}", texts.log_tag, closed.error());
}

// `read` gives the next event, or a failed read with its kind.
template <class Read>
asr::SpeechResult<std::string> wait_with(asr::AsrStream& stream, Read read, const FinalWaitTexts& texts,
                                         rt::Duration budget, rt::Clock& clock, std::stop_token stop) {
  using Kind = asr::SpeechFailure::Kind;
  const auto started = clock.now();
  for (;;) {
    const auto waited = clock.now() - started;
    if (waited >= budget) {
      close_after_outcome(stream, texts);
      return asr::speech_failed(Kind::TimedOut, std::string(texts.timed_out));
    }
    Deadline deadline(clock, budget - waited, stop);
    asr::SpeechResult<asr::AsrEvent> event = read(deadline.token());
    if (!event) {
      close_after_outcome(stream, texts);
      if (deadline.expired()) return asr::speech_failed(Kind::TimedOut, std::string(texts.timed_out));
      if (stop.stop_requested()) return asr::speech_failed(Kind::Provider, std::string(asr::kStoppedMessage));
      return asr::speech_failed(event.error().kind,
                                fill(texts.read_failed_zh, texts.read_failed, event.error().message, texts.localize));
    }
    if (const auto* partial = event->as_partial()) {
      logging::debug("{} Partial result: {} chars", texts.log_tag, unicode_text::count_chars(partial->text));
      continue;
    }
    close_after_outcome(stream, texts);
    if (const auto* error = event->as_error()) {
      return asr::speech_failed(error->kind, fill(texts.error_event_zh, texts.error_event, error->message, texts.localize));
    }
    std::string text = event->as_final()->text;
    logging::info("{} Transcription completed in {:.2f}s: {} chars", texts.log_tag,
                  std::chrono::duration<double>(clock.now() - started).count(), text.size());
    return text;
  }
}

}  // namespace

asr::SpeechResult<std::string> wait_for_final_text(asr::AsrStream& stream, const FinalWaitTexts& texts,
                                                   rt::Duration budget, rt::Clock& clock, std::stop_token stop) {
  auto read = [&stream](std::stop_token token) -> asr::SpeechResult<asr::AsrEvent> {
    auto event = stream.next_event(std::move(token));
    if (!event) return asr::speech_failed(asr::SpeechFailure::Kind::Network, std::move(event.error()));
    return std::move(*event);
  };
  return wait_with(stream, read, texts, budget, clock, std::move(stop));
}

asr::SpeechResult<std::string> wait_for_final_text(asr::TypedAsrStream& stream, const FinalWaitTexts& texts,
                                                   rt::Duration budget, rt::Clock& clock, std::stop_token stop) {
  auto read = [&stream](std::stop_token token) { return stream.next_event_typed(std::move(token)); };
  return wait_with(stream, read, texts, budget, clock, std::move(stop));
}

}  // namespace processing
