#pragma once
// The handling after recognition in the running program. Whoever assembles
// the recording flow makes the handling's application with `make_post_app`
// (on the same recording application and desktop) and fills the flow's
// services with `add_to`; recognition then hands every result to
// `post::handle_asr_event_with_bound_ai_duration` (or `post::handle_asr_event`)
// with the handle that `make_post_app` returned.
#include "platform/desktop.hpp"
#include "post/post_context.hpp"
#include "recording/recording_context.hpp"

namespace post_services {

// The handling on `app`, inserting into `desktop`, correcting with
// `corrector`, with the hooks this build has (the member refinement through
// the correction core, the voice assistant's run and delivery, the capture
// after a paste), published in `slot`. The slot does not own it: the caller
// keeps the handle for as long as the application runs.
post::PostHandle make_post_app(recording::AppHandle app, platform::Desktop desktop, const post::AppSlot& slot,
                               std::shared_ptr<const ai::corrector::Corrector> corrector);

// The recording flow's callbacks into the handling: the finalisers of the
// current records, the cancelled undo record and the user's cancel of a
// running agent. Each finds the handling in
// `slot` when it runs and does nothing before it is there.
void add_to(recording::RecordingServices& services, post::AppSlot slot);

}  // namespace post_services
