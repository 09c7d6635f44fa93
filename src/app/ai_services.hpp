#pragma once
// The correction core's part of the recording flow's services: the connection
// warm-up of the correction provider when a recording starts, and the
// correction options a member speech session sends. Whoever assembles the
// recording flow fills its services with these.
#include "recording/recording_context.hpp"

namespace ai_services {

// Sets spawn_ai_correction_warmup and build_member_correction_session_options
// of `services` (the options as their JSON text; empty when none apply).
void add_to(recording::RecordingServices& services);

}  // namespace ai_services
