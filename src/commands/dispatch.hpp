#pragma once
// The front end's door: every command a page invokes by name reaches
// `handle_invoke`, is matched exactly against the command table, has its
// camelCase arguments decoded in the table's order and runs either at once
// (the synchronous route) or on a task of its own (the task route), answering
// exactly once with JSON text or an error text.
#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "commands/args.hpp"
#include "commands/encoding.hpp"

namespace recording {
struct RecordingApp;
}
namespace config {
struct AppState;
}
namespace platform {
class Shell;
struct InvokeRequest;
}  // namespace platform
namespace update_check {
struct PendingUpdate;
}

namespace commands {

struct Services;

inline constexpr std::string_view kCommandNotFound = "Command {} not found";
inline constexpr std::string_view kCommandNotAvailable = "Command {} is not available in this build";
// A body that needs the shell before start-up has handed it over.
inline constexpr std::string_view kAppNotReady = "The application is still starting. Try again in a moment";
inline constexpr std::string_view kRecordingNotRunning = "The recording flow is not running in this build";

enum class Route {
  Sync,  // decoded and run on the calling thread before handle_invoke returns
  Task,  // moved onto a detached task that decodes, runs and answers later
};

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

// A command body: the answer, or its error text.
using Body = Result<Answer> (*)(Call&);

// One row of the command table.
struct Command {
  std::string_view name;
  Route route = Route::Task;
  std::vector<args::Spec> args;  // in decoding order, context included
  AnswerKind answer = AnswerKind::None;
  Body body = nullptr;
};

// The body of a command whose subsystem is not in this build.
Result<Answer> not_available(Call& call);

// Answers one call exactly once; may be called from any thread.
using Responder = std::function<void(Result<std::string>)>;

// One call as the bridge hands it over.
struct Invocation {
  std::string command;
  std::string window_label;
  std::string args_json = "{}";
  bool bytes_payload = false;  // a raw byte body instead of a JSON object
  Responder respond;
};

// True when a row took the call (also when it then answers an error); false
// when no row has the name, and the call is dropped unanswered. The state and
// the pending-update slot are looked up in `app`'s managed state.
bool handle_invoke(platform::Shell* app, Invocation invocation, std::shared_ptr<const Services> services);

// The program's invoke handler on top of handle_invoke: waits for the answer;
// "Command {} not found" for a name no row has.
Result<std::string> invoke(platform::Shell* app, const platform::InvokeRequest& request,
                           std::shared_ptr<const Services> services);

}  // namespace commands
