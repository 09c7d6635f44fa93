#pragma once
// The wait for a cloud session's final text after its audio was flushed, for
// the recognition of a finished recording: partial texts are skipped, the
// first final text or error ends the wait, and the session is closed on every
// way out of it.
#include <string_view>
#include <stop_token>
#include <string>

#include "asr/recognition_session.hpp"
#include "base/result.hpp"
#include "rt/clock.hpp"

namespace processing {

struct FinalWaitTexts {
  std::string_view log_tag;         // "[SonioxASR]"
  std::string_view timed_out;       // the whole message
  std::string_view error_event;     // "{}" = the service's message
  std::string_view read_failed;     // "{}" = the read error's text
  bool localize = false;            // the "{}" values pass through the error localiser
  std::string_view error_event_zh;  // the Chinese templates when `localize` is set
  std::string_view read_failed_zh;
  // Off when the caller still reads the session's timings after the text and
  // closes it itself.
  bool close_at_end = true;
};

// The final text (possibly empty) within `budget` on `clock`, or what ended
// the wait: its message, and its kind (the budget spent, a failed read, or
// the kind of the service's error event). A close that fails after the
// outcome is logged and leaves the outcome as it is.
// A failed read is the connection's, unless the session says its own kind.
asr::SpeechResult<std::string> wait_for_final_text(asr::AsrStream& stream, const FinalWaitTexts& texts, rt::Duration budget,
                                        rt::Clock& clock, std::stop_token stop = {});
asr::SpeechResult<std::string> wait_for_final_text(asr::TypedAsrStream& stream, const FinalWaitTexts& texts,
                                                   rt::Duration budget, rt::Clock& clock, std::stop_token stop = {});

}  // namespace processing
