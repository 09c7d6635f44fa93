#include "agent/approval.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agent/tool_registry.hpp"
#include "agent/url_provenance.hpp"
#include "base/logging.hpp"
#include "base/random_id.hpp"

namespace agent::approval {

std::string_view kind_name(types::ActionKind kind) {
  switch (kind) {
    case types::ActionKind::Command: return "command";
    case types::ActionKind::HostFileChange: return "file";
    case types::ActionKind::ClipboardFile: return "clipboard_file";
    case types::ActionKind::HttpRequest: return "request";
    case types::ActionKind::OpenAddress: return "open";
  }
  return "command";
}

std::string_view ending_name(Ending ending) {
  switch (ending) {
    case Ending::Allowed: return "allowed";
    case Ending::Denied: return "denied";
    case Ending::TimedOut: return "timed_out";
    case Ending::Stopped: return "stopped";
  }
  return "denied";
}

Ending Desk::ask(const Question& question, const std::function<void(const Question&)>& show, rt::Clock& clock,
                 rt::Duration limit, std::stop_token stop) {
  auto open = std::make_shared<Open>();
  {
    rt::MutexLock lock(mutex_);
    open->order = ++opened_;
    open_[question.id] = open;
  }
  // Shown only once it can be answered, so that no answer finds it missing.
  if (show) show(question);
  const rt::TimePoint deadline = clock.now() + limit;
  rt::UniqueLock lock(mutex_);
  for (;;) {
    std::optional<Ending> ending;
    if (open->allow) {
      ending = *open->allow ? Ending::Allowed : Ending::Denied;
    } else if (stop.stop_requested()) {
      ending = Ending::Stopped;
    } else if (clock.now() >= deadline) {
      ending = Ending::TimedOut;
    }
    if (ending) {
      open_.erase(question.id);
      return *ending;
    }
    open->wake = std::stop_source();
    std::stop_source wake = open->wake;
    lock.unlock();
    {
      std::stop_callback on_stop(stop, [wake]() mutable { wake.request_stop(); });
      clock.sleep_until(deadline, wake.get_token());
    }
    lock.lock();
  }
}

Status Desk::answer(std::string_view id, bool allow) {
  rt::MutexLock lock(mutex_);
  auto it = open_.find(id);
  if (it == open_.end() || it->second->allow) return fail(std::string(kNoSuchQuestion));
  it->second->allow = allow;
  it->second->wake.request_stop();
  return {};
}

std::vector<std::string> Desk::open_ids() const {
  rt::MutexLock lock(mutex_);
  std::vector<std::pair<std::uint64_t, std::string>> ordered;
  for (const auto& [id, open] : open_) ordered.emplace_back(open->order, id);
  std::sort(ordered.begin(), ordered.end());
  std::vector<std::string> out;
  for (auto& [_, id] : ordered) out.push_back(std::move(id));
  return out;
}

bool Gate::covers(types::ActionKind kind) const { return std::find(asks.begin(), asks.end(), kind) != asks.end(); }

nlohmann::json question_json(const Question& question) {
  nlohmann::json page = {{"id", question.id},
                         {"tool_call_id", question.call_id},
                         {"tool", question.tool},
                         {"kind", kind_name(question.action.kind)},
                         {"verb", question.action.verb},
                         {"subject", question.action.subject}};
  const auto& action = question.action;
  if (!action.headers.empty()) {
    auto& headers = page["headers"] = nlohmann::json::array();
    for (const auto& [name, value] : action.headers) headers.push_back({name, value});
  }
  if (action.body) page["body"] = *action.body;
  if (action.redirected_from) page["redirected_from"] = *action.redirected_from;
  if (!action.files.empty()) page["files"] = action.files;
  return page;
}

namespace {

bool plain(const Request& request) {
  return (request.method == "GET" || request.method == "OPEN") && request.headers.empty() && !request.body;
}

}  // namespace

bool carries_only_users_words(const types::ToolContext& context, const Request& request) {
  return plain(request) && context.addresses && context.addresses->written_by_user(request.url);
}

std::optional<types::OutsideAction> request_action(const types::ToolContext& context, const Request& request) {
  if (carries_only_users_words(context, request)) return std::nullopt;
  if (plain(request) && context.addresses && context.addresses->on_configured_host(request.url)) return std::nullopt;
  const bool open = request.method == "OPEN";
  types::OutsideAction action;
  action.kind = open ? types::ActionKind::OpenAddress : types::ActionKind::HttpRequest;
  action.verb = open ? "open" : request.method;
  action.subject = url_provenance::normal_or_same(request.url);
  action.headers = request.headers;
  action.body = request.body;
  return action;
}

namespace {

// Asks `question` on the gate's surface; whether the user allowed it.
bool ask_on(const Gate& gate, const Question& question, rt::Clock& clock, std::stop_token stop) {
  const Ending ending =
      gate.desk ? gate.desk->ask(question, gate.show, clock, gate.limit, stop) : Ending::TimedOut;
  // The subject may hold what the user would not want in a log: only the kind.
  logging::info("[Agent] The user's answer to {} ({}): {}", question.tool, kind_name(question.action.kind),
                ending_name(ending));
  if (gate.closed) gate.closed(question, ending);
  return ending == Ending::Allowed;
}

}  // namespace

bool allowed_now(const types::ToolContext& context, std::string_view tool, types::OutsideAction action,
                 std::stop_token stop) {
  const Gate* gate = context.approval.get();
  if (gate == nullptr || !gate->covers(action.kind)) return true;
  Question question{random_id::uuid_v4(), {}, std::string(tool), std::move(action)};
  rt::Clock& clock = context.app.clock ? *context.app.clock : rt::default_clock();
  return ask_on(*gate, question, clock, std::move(stop));
}

std::optional<std::string> ask_before(const tool_registry::ToolRegistry& registry, const types::ToolCall& call,
                                      const types::ToolContext& context, rt::Clock& clock, std::stop_token stop) {
  const Gate* gate = context.approval.get();
  if (gate == nullptr) return std::nullopt;
  const tool_registry::AgentTool* tool = registry.find(call.name);
  if (tool == nullptr) return std::nullopt;
  auto action = tool->outside_action(*call.arguments, context);
  if (!action || !gate->covers(action->kind)) return std::nullopt;
  Question question{random_id::uuid_v4(), call.id, call.name, std::move(*action)};
  if (!ask_on(*gate, question, clock, std::move(stop))) return std::string(kDeclinedText);
  // What runs is what was allowed: judged again once the answer is in, as
  // the user may have taken minutes and a place can have moved meanwhile
  // (a folder swapped for a link). None now: nothing left to ask about.
  auto now = tool->outside_action(*call.arguments, context);
  if (now && *now != question.action) return std::string(kChangedText);
  return std::nullopt;
}

}  // namespace agent::approval
