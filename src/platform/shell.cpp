#include "platform/shell.hpp"

#include <fmt/core.h>

#include <future>
#include <nlohmann/json.hpp>

#include "base/edition.hpp"
#include "base/json_input.hpp"
#include "rt/mutex.hpp"

namespace platform {

Status emit_json_text(Shell& shell, std::string_view event, std::string_view payload_json) {
  auto payload = json_input::parse(payload_json, json_input::kOwnJson);
  if (!payload) return fail(fmt::format("payload of {} is not JSON", event));
  return shell.emit(event, *payload);
}

Result<std::string> wait_for_answer(const InvokeHandler& handler, const InvokeRequest& request) {
  std::promise<Result<std::string>> answered;
  auto answer = answered.get_future();
  handler(request, [&answered](Result<std::string> result) { answered.set_value(std::move(result)); });
  return answer.get();
}

std::string page_call_refused_text(std::string_view command) {
  return fmt::format(fmt::runtime(edition::text("{}正忙，未能执行 {}，请稍后再试",
                                                "{} is busy and could not run {}. Try again in a moment")),
                     edition::kProductName, command);
}

bool post_page_call_job(rt::Sequence& calls, const std::string& command, std::function<void()> job,
                        const InvokeReply& reply) {
  if (calls.post(command, std::move(job)).posted()) return true;
  reply(fail(page_call_refused_text(command)));
  return false;
}

void spawn_beside(Shell* shell, std::string name, std::function<void(std::stop_token)> fn) {
  if (shell != nullptr) {
    shell->runtime().post(std::move(name), std::move(fn));
  } else {
    fn(std::stop_token{});
  }
}

void ShellBase::register_plugin(PluginSpec plugin) {
  rt::MutexLock lock(mutex_);
  plugins_.push_back(std::move(plugin));
}

void ShellBase::after_ready(std::function<void()> fn) {
  {
    rt::MutexLock lock(mutex_);
    if (!readied_) {
      after_ready_.push_back(std::move(fn));
      return;
    }
  }
  post(std::move(fn));
}

void ShellBase::run_after_ready() {
  std::vector<std::function<void()>> waiting;
  {
    rt::MutexLock lock(mutex_);
    readied_ = true;
    waiting = std::move(after_ready_);
    after_ready_.clear();
  }
  for (auto& fn : waiting) fn();
}

void ShellBase::set_invoke_handler(InvokeHandler handler) {
  rt::MutexLock lock(mutex_);
  invoke_handler_ = std::move(handler);
}

void ShellBase::set_end_hook(EndHook hook) {
  rt::MutexLock lock(mutex_);
  end_hook_ = std::move(hook);
}

void ShellBase::quit() {
  EndHook hook;
  {
    rt::MutexLock lock(mutex_);
    // One settling at a time: a repeated Quit or signal waits for the same end.
    if (ending_) return;
    ending_ = true;
    hook = end_hook_;
  }
  if (!hook) return exit(0);
  hook([this] { exit(0); });
}

void ShellBase::set_window_event_handler(WindowEventHandler handler) {
  rt::MutexLock lock(mutex_);
  window_event_handler_ = std::move(handler);
}

void ShellBase::set_setup_hook(SetupHook hook) {
  rt::MutexLock lock(mutex_);
  setup_hook_ = std::move(hook);
}

void ShellBase::manage_any(std::type_index type, std::shared_ptr<void> value) {
  rt::MutexLock lock(mutex_);
  managed_[type] = std::move(value);
}

std::shared_ptr<void> ShellBase::state_any(std::type_index type) {
  rt::MutexLock lock(mutex_);
  auto found = managed_.find(type);
  return found == managed_.end() ? nullptr : found->second;
}

}  // namespace platform
