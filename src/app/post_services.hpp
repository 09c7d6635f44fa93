#pragma once
// The handling after recognition in the running program. Whoever assembles
// the recording flow makes the handling's application with `make_post_app`
// (on the same recording application and desktop) and hands recognition the
// handle (`processing::Recognizer`); the flow reaches the voice assistant's
// side of a recording through `RecordingAssistant`.
#include <memory>

#include "platform/desktop.hpp"
#include "post/post_context.hpp"
#include "recording/recording_context.hpp"

namespace platform {
class ScreenCaptureBridge;
}
namespace recall_services {
class Recall;
}
namespace agent::approval {
class Desk;
}
namespace agent::tool_calls {
class ToolPool;
}
namespace agent::read_policy {
class Keeper;
}

namespace post_services {

// The handling on `app`, inserting into `desktop`, correcting with
// `corrector`, with the hooks this build has (the member refinement through
// the correction core, the voice assistant's run and delivery, the capture
// after a paste, for `recall` while it runs). The assistant's tool calls run
// on `tool_pool` and its questions wait on the overlay's `approval_desk`; it
// keeps the read policy's places in `read_places` (its own when none). The
// caller keeps the handle for as long as the application runs.
post::PostHandle make_post_app(recording::AppHandle app, platform::Desktop desktop,
                               std::shared_ptr<const ai::corrector::Corrector> corrector,
                               std::weak_ptr<recall_services::Recall> recall = {},
                               std::weak_ptr<agent::tool_calls::ToolPool> tool_pool = {},
                               std::shared_ptr<agent::approval::Desk> approval_desk = nullptr,
                               std::shared_ptr<agent::read_policy::Keeper> read_places = nullptr);

// The voice assistant's side of a recording: the user's cancel of a running
// agent, and the screenshot its recording starts, of the focused window
// through `screen_capture` (none: the screen cannot be captured). Thread-safe.
class RecordingAssistant final : public recording::Assistant {
 public:
  explicit RecordingAssistant(std::shared_ptr<platform::ScreenCaptureBridge> screen_capture)
      : screen_capture_(std::move(screen_capture)) {}

  void request_agent_cancel_feedback(const recording::RecordingApp& app, std::string_view reason) const override;
  Result<std::filesystem::path> capture_and_save_for_agent(std::optional<config::FocusInfo> focus,
                                                          const std::filesystem::path& base_dir) const override;

 private:
  std::shared_ptr<platform::ScreenCaptureBridge> screen_capture_;
};

}  // namespace post_services
