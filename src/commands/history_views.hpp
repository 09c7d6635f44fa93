#pragma once
// Bodies of the history commands: the history and its records as the history
// page reads them (the audio, a screenshot, a stored output's detail and
// previews, an attachment shown in its folder) and the saving, deletion and
// clearing of records. File work runs on the blocking pool where its size is
// not bounded; nothing here follows a link out of the configuration directory.
#include <string_view>

#include "base/result.hpp"
#include "commands/call.hpp"

namespace history_views {

using commands::Answer;
using commands::Call;

inline constexpr std::string_view kRevealFailed = "Unable to show this output attachment in its folder";
inline constexpr std::string_view kHistoryNotRunning = "The transcription history is not running in this build";
// The same text in both editions.
inline constexpr std::string_view kTraceViewerUnavailable = "Agent 完整链路未开放";

Result<Answer> get_transcriptions(Call& call);
Result<Answer> save_transcription(Call& call);
Result<Answer> delete_transcription(Call& call);
Result<Answer> clear_transcriptions(Call& call);
Result<Answer> get_recording_audio(Call& call);
Result<Answer> get_screenshot_image(Call& call);
Result<Answer> get_transcription_output_detail(Call& call);
Result<Answer> get_transcription_output_asset(Call& call);
Result<Answer> reveal_transcription_output_asset(Call& call);
// The stored record of one agent run, while the trace viewer is available.
Result<Answer> get_agent_run(Call& call);

}  // namespace history_views
