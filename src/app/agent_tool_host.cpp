#include "app/agent_tool_host.hpp"

#include <nlohmann/json.hpp>

#include "agent/tools/edit_file.hpp"
#include "audio/audio_devices.hpp"
#include "config/record.hpp"
#include "config/store/app_state.hpp"
#include "config/store/transactions.hpp"
#include "input/text_field_access/accessibility.hpp"
#include "input/text_field_access/text_field_access.hpp"
#include "platform/opener.hpp"
#include "recording/session.hpp"
#include "screenshot/capture.hpp"

namespace app_services {
namespace {

agent::tools::FieldContent to_field(text_field_access::TextFieldContent content) {
  return {content.cursor_position,
          std::move(content.app_name),
          std::move(content.text),
          std::move(content.selected_text),
          content.editable,
          std::string(text_field_access::to_string(content.method))};
}

Result<agent::tools::FieldContent> field_of(Result<text_field_access::TextFieldContent> read) {
  if (!read) return std::unexpected(read.error());
  return to_field(std::move(*read));
}

}  // namespace

std::shared_ptr<agent::tools::TextFieldAccess> agent_text_field_access(platform::Desktop desktop) {
  auto access = std::make_shared<agent::tools::TextFieldAccess>();
  auto d = std::make_shared<platform::Desktop>(std::move(desktop));
  access->read_selection = [d] { return field_of(text_field_access::read_selection(*d)); };
  access->read_all = [d] { return field_of(text_field_access::read_all(*d)); };
  access->get_info = [d] { return field_of(text_field_access::get_info(*d)); };
  access->passive_read_all = [d] { return field_of(text_field_access::accessibility::read_all(*d)); };
  access->replace_selection = [d](std::string_view text) { return text_field_access::replace_selection(*d, text); };
  access->replace_all = [d](std::string_view text) { return text_field_access::replace_all(*d, text); };
  access->insert_at_cursor = [d](std::string_view text) { return text_field_access::insert_at_cursor(*d, text); };
  return access;
}

std::shared_ptr<agent::tools::ToolHost> make_agent_tool_host(AgentToolSources sources) {
  auto host = std::make_shared<agent::tools::ToolHost>();
  host->opener = sources.opener;
  host->clipboard = sources.desktop.clipboard;
  if (auto focus = sources.desktop.focus) host->frontmost_focus = [focus] { return focus->frontmost_focus(); };
  host->browser_tabs = sources.desktop.browser_tabs;
  if (sources.desktop.accessibility || sources.desktop.input)
    host->text_field = agent_text_field_access(sources.desktop);
  if (auto* state = sources.state) {
    host->config_value = [state]() -> Result<nlohmann::json> {
      try {
        return config::record::to_value(state->config_snapshot());
      } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
      }
    };
    host->configured_input_device = [state] { return state->config_snapshot().audio_device; };
    host->edit_config = [state](std::string_view field, const nlohmann::json& value) -> Status {
      auto edited = config::update_config_transaction_for_agent_edit(*state, agent::tools::edit_file::kConfigSource,
                                                                     field, value);
      if (!edited) return std::unexpected(edited.error());
      return {};
    };
  }
  if (auto audio = sources.audio_host) {
    auto choice = sources.auto_select ? sources.auto_select : std::make_shared<audio_devices::AutoSelect>();
    host->input_devices = [audio, choice]() -> Result<std::vector<agent::tools::InputDevice>> {
      auto devices = choice->list_input_devices(*audio);
      if (!devices) return std::unexpected(devices.error());
      std::vector<agent::tools::InputDevice> out;
      for (const auto& device : *devices) out.push_back({device.name, device.is_default});
      return out;
    };
  }
  if (auto session = sources.session) {
    host->recording_state = [session] {
      if (session->is_recording()) return agent::tools::RecordingState::Recording;
      if (session->is_processing()) return agent::tools::RecordingState::Processing;
      return agent::tools::RecordingState::Idle;
    };
  }
  if (auto bridge = sources.screen_capture) {
    host->capture_screenshot = [bridge](const std::filesystem::path& data_dir, std::optional<config::FocusInfo> focus,
                                        rt::Clock& clock) -> Result<agent::types::ScreenshotRecord> {
      auto shot = screenshot::capture_and_save_for_agent(bridge, data_dir, std::move(focus), clock);
      if (!shot) return std::unexpected(shot.error().cause);
      return agent::types::ScreenshotRecord{std::move(shot->image_base64), std::move(shot->screenshot_path),
                                            shot->full_screen};
    };
  }
  return host;
}

}  // namespace app_services
