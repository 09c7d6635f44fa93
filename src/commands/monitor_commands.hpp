#pragma once
// Bodies of the keyboard and mouse monitor commands and of the hotkey checks.
// The monitors belong to the running program (Services); while global input
// is unavailable their commands answer why.
#include "base/result.hpp"
#include "commands/call.hpp"

namespace monitor_commands {

using commands::Answer;
using commands::Call;

inline constexpr std::string_view kMouseTriggerSource = "mouse_trigger.update";

Result<Answer> init_keyboard_monitor(Call& call);
Result<Answer> restart_keyboard_monitor(Call& call);
Result<Answer> pause_global_hotkeys(Call& call);
Result<Answer> resume_global_hotkeys(Call& call);
Result<Answer> start_hotkey_recording(Call& call);
Result<Answer> stop_hotkey_recording(Call& call);
Result<Answer> validate_hotkey_config(Call& call);
Result<Answer> init_mouse_monitor(Call& call);
Result<Answer> stop_mouse_monitor(Call& call);
Result<Answer> update_mouse_config(Call& call);

}  // namespace monitor_commands
