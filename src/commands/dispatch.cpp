#include "commands/dispatch.hpp"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <future>

#include "base/logging.hpp"
#include "commands/table.hpp"
#include "config/store/app_state.hpp"
#include "platform/shell.hpp"
#include "rt/runtime.hpp"
#include "update/update_check.hpp"

using update_check::PendingUpdate;

namespace commands {

namespace {

// Holds a call's responder; answers at most once, and answers with an error
// should the call end without an answer, so that no page waits forever.
class Answerer {
 public:
  Answerer(std::string command, Responder respond) : command_(std::move(command)), respond_(std::move(respond)) {}
  ~Answerer() {
    if (!answered_.exchange(true) && respond_) {
      respond_(fail(fmt::format("Command {} ended without an answer", command_)));
    }
  }
  Answerer(const Answerer&) = delete;
  Answerer& operator=(const Answerer&) = delete;

  void answer(Result<std::string> result) {
    // Only the first answer reaches the responder.
    if (answered_.exchange(true)) return;
    if (respond_) respond_(std::move(result));
  }

 private:
  std::string command_;
  std::atomic<bool> answered_{false};
  Responder respond_;
};

std::vector<std::string_view> byte_keys_of(const Command& row) {
  std::vector<std::string_view> keys;
  for (const auto& spec : row.args) {
    if (spec.type == args::Type::ByteArray) keys.push_back(spec.key);
  }
  return keys;
}

bool reads_payload(const Command& row) {
  for (const auto& spec : row.args) {
    if (!args::is_context(spec.type)) return true;
  }
  return false;
}

// Decodes the arguments in the row's order; the first failure is the answer.
Status decode(const Command& row, const Invocation& invocation, Call& call) {
  std::optional<args::Payload> payload;
  if (reads_payload(row)) payload = args::Payload::parse(invocation.args_json, invocation.bytes_payload, byte_keys_of(row));
  platform::Shell* app = call.app();
  for (const auto& spec : row.args) {
    if (spec.type == args::Type::State) {
      auto state = app ? app->state<config::AppState>() : nullptr;
      if (!state) return fail(args::not_managed(spec.key, row.name));
      call.set_state(std::move(state));
    } else if (spec.type == args::Type::Pending) {
      auto pending = app ? app->state<PendingUpdate>() : nullptr;
      if (!pending) return fail(args::not_managed(spec.key, row.name));
      call.set_pending(std::move(pending));
    } else {
      auto value = payload->read(row.name, spec);
      if (!value) return fail(value.error());
      call.put(spec.key, std::move(*value));
    }
  }
  return {};
}

Result<std::string> run(const Command& row, const Invocation& invocation, Call& call) {
  if (auto decoded = decode(row, invocation, call); !decoded) return fail(decoded.error());
  Result<Answer> answer = fail(std::string());
  try {
    answer = row.body(call);
  } catch (const std::exception& e) {
    // A body must not take its thread (or the process) down with it.
    logging::error("[Commands] {} failed: {}", row.name, e.what());
    return fail(fmt::format("Command {} failed: {}", row.name, e.what()));
  }
  if (!answer) return fail(answer.error());
  if (answer->kind != row.answer) {
    logging::error("[Commands] {} answered a {} where its row says {}", row.name, answer_kind_name(answer->kind),
                   answer_kind_name(row.answer));
    return fail(fmt::format("Command {} answered an unexpected value", row.name));
  }
  return std::move(answer->json);
}

}  // namespace

bool handle_invoke(platform::Shell* app, Invocation invocation, std::shared_ptr<const Services> services) {
  const Command* row = table::find(invocation.command);
  if (row == nullptr) return false;
  auto answerer = std::make_shared<Answerer>(invocation.command, std::move(invocation.respond));
  invocation.respond = nullptr;
  auto call = std::make_shared<Call>(invocation.command, app, invocation.window_label, std::move(services));
  // Without a shell (a test of a body alone) a task row runs on the caller.
  if (row->route == Route::Sync || app == nullptr) {
    answerer->answer(run(*row, invocation, *call));
    return true;
  }
  // A job the runtime refuses (its end, a full queue) takes the answerer
  // with it, which answers as it goes.
  app->runtime().post(std::string(row->name), [row, invocation = std::move(invocation), call, answerer] {
    answerer->answer(run(*row, invocation, *call));
  });
  return true;
}

void invoke(platform::Shell* app, const platform::InvokeRequest& request, std::shared_ptr<const Services> services,
            Responder respond) {
  Invocation invocation{request.command, request.window_label, request.args_json, false, respond};
  if (!handle_invoke(app, std::move(invocation), std::move(services))) {
    respond(fail(fmt::format(fmt::runtime(kCommandNotFound), request.command)));
  }
}

Result<std::string> invoke(platform::Shell* app, const platform::InvokeRequest& request,
                           std::shared_ptr<const Services> services) {
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto answered = promise->get_future();
  invoke(app, request, std::move(services),
         [promise](Result<std::string> result) { promise->set_value(std::move(result)); });
  return answered.get();
}

}  // namespace commands
