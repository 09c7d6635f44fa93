#pragma once
// The tool host of the assistant's runs: the desktop's clipboard, opener and
// focused text field, and the configuration (read, and the fields edit_file
// may set), input devices and recording state, as the agent's tools see them.
#include <memory>

#include "agent/tools/tool_host.hpp"
#include "platform/desktop.hpp"

namespace config {
struct AppState;
}
namespace platform {
class AudioHost;
class Opener;
class ScreenCaptureBridge;
}  // namespace platform
namespace recording {
class Session;
}

namespace audio_devices {
class AutoSelect;
}

namespace app_services {

// The focused text field through the text-field access (accessibility first,
// then the clipboard and simulated keys) of `desktop`.
std::shared_ptr<agent::tools::TextFieldAccess> agent_text_field_access(platform::Desktop desktop);

struct AgentToolSources {
  platform::Desktop desktop;
  std::shared_ptr<platform::Opener> opener;
  config::AppState* state = nullptr;  // outlives the host
  std::shared_ptr<platform::AudioHost> audio_host;
  std::shared_ptr<const recording::Session> session;
  std::shared_ptr<platform::ScreenCaptureBridge> screen_capture;
  // The program's automatic choice of the device; none: one of the host's own.
  std::shared_ptr<audio_devices::AutoSelect> auto_select;
};
std::shared_ptr<agent::tools::ToolHost> make_agent_tool_host(AgentToolSources sources);

}  // namespace app_services
