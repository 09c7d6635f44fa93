#pragma once
// What acts outside the program's own data, or could carry what the model
// read away, waits for the user. A run's profile puts a gate into its tool
// context: which kinds of action its user must allow and where the question
// is shown (the chat page, the overlay's card). Before such a call runs, its
// tool says what it would do; a request asks again from inside the call when
// a redirect would take it to another host. The question is shown with the
// exact command, path or whole address (and a request's headers and body),
// and only the user's answer from that surface's page lets it go on. Deny, no answer within
// two minutes on the run's clock, or the run's stop answer the model that the
// user declined, and the run goes on or ends as it would.
//
// Nothing the model can write reaches an answer: questions are named by ids
// the program makes, and the answer commands come only from the page of the
// surface's own window (the access table admits no other).
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/types.hpp"
#include "base/result.hpp"
#include "rt/clock.hpp"
#include "rt/mutex.hpp"

namespace agent::tool_registry {
class ToolRegistry;
}

namespace agent::approval {

inline constexpr std::string_view kDeclinedText = "The user declined this action.";
inline constexpr std::string_view kChangedText =
    "What this action would change is not what the user allowed any more (it moved after the question), so it was "
    "not done.";
inline constexpr std::chrono::seconds kAnswerLimit{120};
inline constexpr std::string_view kNoSuchQuestion = "This question is no longer waiting for an answer";

// "command", "file", "clipboard_file", "request", "open": the page's names of the kinds.
std::string_view kind_name(types::ActionKind kind);

// One question to the user about one tool call.
struct Question {
  std::string id;  // made here, unguessable; the page's answer names it
  std::string call_id;
  std::string tool;
  types::OutsideAction action;
};

enum class Ending { Allowed, Denied, TimedOut, Stopped };
// "allowed", "denied", "timed_out", "stopped".
std::string_view ending_name(Ending ending);

// The questions of one surface (the chat page, the overlay's card) waiting
// for its page's answer: each surface's owner keeps one, and only its own
// window's page answers it. Thread-safe.
class Desk {
 public:
  // Opens `question`, calls `show` (outside the lock), and waits for the
  // answer, at most `limit` on `clock`, ending early on `stop`.
  Ending ask(const Question& question, const std::function<void(const Question&)>& show, rt::Clock& clock,
             rt::Duration limit, std::stop_token stop);
  // The page's answer to an open question; kNoSuchQuestion otherwise (an
  // answer that came too late, or twice).
  Status answer(std::string_view id, bool allow);
  // The ids of the open questions, oldest first.
  std::vector<std::string> open_ids() const;

 private:
  // Its fields are read and written under the desk's mutex_.
  struct Open {
    std::optional<bool> allow;
    std::stop_source wake;
    std::uint64_t order = 0;
  };
  mutable rt::Mutex mutex_;
  std::map<std::string, std::shared_ptr<Open>, std::less<>> open_ GUARDED_BY(mutex_);
  std::uint64_t opened_ GUARDED_BY(mutex_) = 0;
};

// The surfaces a question can be shown on.
enum class Surface { ChatPage, AssistantOverlay };

// What a profile's user allows first, and where they are asked.
struct Gate {
  std::vector<types::ActionKind> asks;
  Surface surface = Surface::ChatPage;
  // Where the questions wait for the surface's page; none: nobody could
  // answer, and a question ends at once as timed out.
  std::shared_ptr<Desk> desk;
  // Shows a question on the surface; `closed` when it is over, however.
  std::function<void(const Question&)> show;
  std::function<void(const Question&, Ending)> closed;
  rt::Duration limit = kAnswerLimit;

  bool covers(types::ActionKind kind) const;
};

// The question's fields for a page: "id", "tool_call_id", "tool", "kind",
// "verb", "subject", for a request "headers" ([name, value] pairs), "body"
// and "redirected_from" when it has them, and a reply bundle's "files".
nlohmann::json question_json(const Question& question);

// A request a tool is about to make: the method ("OPEN" for the browser),
// the whole address, the headers the model chose and the body that would go.
struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};
// Whether `request` carries nothing the model chose: a plain GET (or a page
// opened) of an address written whole in the user's words (url_provenance).
bool carries_only_users_words(const types::ToolContext& context, const Request& request);
// What the user is asked before `request` goes under `context`: none when it
// carries only the user's words, or is a plain GET (or a page opened) on a
// host the user configured; anything else asks, every time, also on a host
// the user allowed before: the injected page's host is the one just allowed.
// A link of a page is no exception: which one the model follows is its choice.
// The address shown is the one that goes, in its normal form.
std::optional<types::OutsideAction> request_action(const types::ToolContext& context, const Request& request);

// Asks now, from inside a running call (a redirect to another host): true
// when the user allowed `action`, or when the context's gate does not cover
// its kind. Waits on the run's clock, ends early on `stop`.
bool allowed_now(const types::ToolContext& context, std::string_view tool, types::OutsideAction action,
                 std::stop_token stop);

// Before `call` runs under `context`: none when it may run (its tool asks
// for nothing this gate covers, or the user allowed it); otherwise the text
// the model is answered with. Waits on `clock`, ends early on `stop`.
std::optional<std::string> ask_before(const tool_registry::ToolRegistry& registry, const types::ToolCall& call,
                                      const types::ToolContext& context, rt::Clock& clock, std::stop_token stop);

}  // namespace agent::approval
