#pragma once
// What a command body sees of its call: the caller, the decoded arguments and
// what the dispatch supplies besides them. The bodies include this and
// nothing of the table or the dispatch, so that the table can name the bodies
// and the dispatch can read the table without a way back.
#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "commands/encoding.hpp"

namespace recording {
struct RecordingApp;
}
namespace config {
struct AppState;
}
namespace platform {
class Shell;
}
namespace update_check {
struct PendingUpdate;
}

namespace commands {

struct Services;

inline constexpr std::string_view kCommandNotAvailable = "Command {} is not available in this build";
// A body that needs the shell before start-up has handed it over.
inline constexpr std::string_view kAppNotReady = "The application is still starting. Try again in a moment";
inline constexpr std::string_view kRecordingNotRunning = "The recording flow is not running in this build";

// One call while its body runs: who called, the decoded arguments and what
// the dispatch supplies besides them. Used by one body on one thread.
class Call {
 public:
  Call(std::string command, platform::Shell* app, std::string window_label, std::shared_ptr<const Services> services);

  std::string_view command() const { return command_; }
  // The application handle; null until start-up has handed it over.
  platform::Shell* app() const { return app_; }
  Result<platform::Shell*> require_app() const;
  // The label of the window whose page made the call.
  const std::string& window_label() const { return window_label_; }
  const Services& services() const { return *services_; }

  // Present for rows with a State (Pending) argument, once decoded.
  config::AppState& state() const { return *state_; }
  // The same state shared, for work that outlives the body's own frame.
  const std::shared_ptr<config::AppState>& state_handle() const { return state_; }
  update_check::PendingUpdate& pending() const { return *pending_; }
  // The recording application, or kRecordingNotRunning.
  Result<std::shared_ptr<const recording::RecordingApp>> recording_app() const;

  // A decoded payload argument of the row (by its key) as the type its
  // argument type names (args::Type).
  template <class T>
  const T& arg(std::string_view key) const {
    return std::any_cast<const T&>(find(key));
  }
  template <class T>
  std::optional<T> optional_arg(std::string_view key) const {
    const std::any& value = find(key);
    if (!value.has_value()) return std::nullopt;
    return std::any_cast<const T&>(value);
  }

  // --- filled by the dispatch ---
  void put(std::string_view key, std::any value) { values_.emplace_back(key, std::move(value)); }
  void set_state(std::shared_ptr<config::AppState> state) { state_ = std::move(state); }
  void set_pending(std::shared_ptr<update_check::PendingUpdate> pending) { pending_ = std::move(pending); }

 private:
  const std::any& find(std::string_view key) const;

  std::string command_;
  platform::Shell* app_;
  std::string window_label_;
  std::shared_ptr<const Services> services_;
  std::shared_ptr<config::AppState> state_;
  std::shared_ptr<update_check::PendingUpdate> pending_;
  std::vector<std::pair<std::string_view, std::any>> values_;
};

// The body of a command whose subsystem is not in this build.
Result<Answer> not_available(Call& call);

}  // namespace commands
