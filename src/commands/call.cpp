#include "commands/call.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "commands/services.hpp"

using recording::RecordingApp;

namespace commands {

Call::Call(std::string command, platform::Shell* app, std::string window_label,
           std::shared_ptr<const Services> services)
    : command_(std::move(command)), app_(app), window_label_(std::move(window_label)), services_(std::move(services)) {}

Result<platform::Shell*> Call::require_app() const {
  if (app_ == nullptr) return fail(std::string(kAppNotReady));
  return app_;
}

Result<std::shared_ptr<const RecordingApp>> Call::recording_app() const {
  std::shared_ptr<const RecordingApp> recording;
  if (services_->parts) recording = services_->parts->recording_app();
  if (!recording) return fail(std::string(kRecordingNotRunning));
  return recording;
}

const std::any& Call::find(std::string_view key) const {
  for (const auto& [name, value] : values_) {
    if (name == key) return value;
  }
  throw std::invalid_argument(fmt::format("no argument {} was decoded for {}", key, command_));
}

}  // namespace commands
