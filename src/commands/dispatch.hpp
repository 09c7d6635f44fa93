#pragma once
// The front end's door: every command a page invokes by name reaches
// `handle_invoke`, is matched exactly against the command table, has its
// camelCase arguments decoded in the table's order and runs either at once on
// the caller (the synchronous route: for a page, in the order of its window's
// calls) or as a job of the shell's runtime (the task route), answering
// exactly once with JSON text or an error text.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace platform {
class Shell;
struct InvokeRequest;
}  // namespace platform

namespace commands {

struct Services;

inline constexpr std::string_view kCommandNotFound = "Command {} not found";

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

// The program's invoke handler on top of handle_invoke: answers through
// `respond`, before it returns or later; "Command {} not found" for a name no
// row has.
void invoke(platform::Shell* app, const platform::InvokeRequest& request, std::shared_ptr<const Services> services,
            Responder respond);
// The same, waiting for the answer (tests, and callers that are a task
// themselves).
Result<std::string> invoke(platform::Shell* app, const platform::InvokeRequest& request,
                           std::shared_ptr<const Services> services);

}  // namespace commands
