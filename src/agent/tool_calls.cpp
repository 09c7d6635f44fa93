#include "agent/tool_calls.hpp"

#include <atomic>
#include <map>
#include <optional>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "agent/approval.hpp"
#include "agent/llm_client.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/mutex.hpp"

namespace agent::tool_calls {
namespace {

std::shared_ptr<rt::Clock> clock_of(const Env& env) {
  if (env.clock) return env.clock;
  return std::shared_ptr<rt::Clock>(&rt::default_clock(), [](rt::Clock*) {});
}

Outcome from_result(Result<types::ToolResult> result) {
  if (result) return std::move(*result);
  return std::unexpected(Failure{FailureKind::Failed, std::move(result.error())});
}

// The calls of one wait. Jobs on the pool may outlive the wait (a call given
// up at its limit), so they share this with the waiter.
struct Batch {
  rt::Mutex mutex;
  std::vector<std::optional<Outcome>> outcomes GUARDED_BY(mutex);
  // One per call: its tool's stop. Filled before any job starts and never
  // resized after, so it needs no lock.
  std::vector<std::stop_source> stops;
  std::stop_source wake GUARDED_BY(mutex);  // asked for when an outcome arrives
};

void submit_call(const std::shared_ptr<Batch>& batch, std::size_t index, const types::ToolCall& call,
                 const Env& env, const std::shared_ptr<ToolPool>& pool) {
  auto stop = batch->stops[index];
  pool->submit([batch, index, stop, registry = env.registry, context = env.context, pool = pool.get(),
                name = call.name, arguments = call.arguments]() mutable {
    ToolPool& p = *pool;
    const std::uint64_t id = p.next_id();
    Outcome outcome = std::unexpected(Failure{FailureKind::Cancelled, std::string(kCancelledText)});
    // A call given up while it waited for a thread is not run at all.
    if (!stop.stop_requested() && p.started(id, stop)) {
      outcome = from_result(registry->execute(name, std::move(*arguments), *context, stop.get_token()));
      p.ended(id);
    }
    rt::MutexLock lock(batch->mutex);
    if (!batch->outcomes[index]) batch->outcomes[index].emplace(std::move(outcome));
    batch->wake.request_stop();
  });
}

}  // namespace

ToolPool::ToolPool(std::size_t threads) : pool_(std::make_unique<rt::BlockingPool>(threads, "agent-tools")) {}

ToolPool::~ToolPool() {
  {
    rt::MutexLock lock(mutex_);
    closing_ = true;
    for (auto& [_, stop] : running_) stop.request_stop();
  }
  pool_->shutdown();
}

void ToolPool::submit(std::function<void()> job) { (void)pool_->submit(std::move(job)); }

bool ToolPool::started(std::uint64_t id, std::stop_source stop) {
  rt::MutexLock lock(mutex_);
  if (closing_) return false;
  running_.emplace(id, std::move(stop));
  return true;
}

void ToolPool::ended(std::uint64_t id) {
  rt::MutexLock lock(mutex_);
  running_.erase(id);
}

std::size_t ToolPool::threads() const { return pool_->thread_count(); }

// Without the "Error: " its tool message puts in front.
std::string argument_error_text(const types::ToolCall& call) {
  std::string text = llm_client::invalid_arguments_message(call);
  constexpr std::string_view kPrefix = "Error: ";
  if (std::string_view(text).starts_with(kPrefix)) text.erase(0, kPrefix.size());
  return text;
}

std::string model_text(const Failure& failure) {
  if (failure.kind == FailureKind::Declined) return failure.text;
  return "Error: " + failure.text;
}

std::string timed_out_text(std::string_view tool, rt::Duration limit) {
  return fmt::format("Tool '{}' timed out after {}s", tool,
                     std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

std::vector<Outcome> run_together(std::span<const types::ToolCall* const> calls, const Env& env) {
  auto clock = clock_of(env);
  // Held for the wait only: the calls' jobs keep the context, never the pool.
  std::shared_ptr<ToolPool> pool = env.context ? env.context->app.tool_pool.lock() : nullptr;
  auto batch = std::make_shared<Batch>();
  batch->stops.resize(calls.size());
  // Decided before any job starts, and outside the batch's lock: the user's
  // answers take as long as they take.
  std::vector<std::optional<Outcome>> decided(calls.size());
  std::vector<bool> runs(calls.size(), false);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& call = *calls[i];
    if (call.argument_error) {
      decided[i].emplace(std::unexpected(Failure{FailureKind::Failed, argument_error_text(call)}));
    } else if (!pool) {
      decided[i].emplace(std::unexpected(Failure{FailureKind::Failed, std::string(kNoPoolText)}));
    } else if (env.cancel.stop_requested()) {
      decided[i].emplace(std::unexpected(Failure{FailureKind::Cancelled, std::string(kCancelledText)}));
    } else if (auto declined = approval::ask_before(*env.registry, call, *env.context, *clock, env.cancel)) {
      decided[i].emplace(std::unexpected(Failure{FailureKind::Declined, std::move(*declined)}));
    } else {
      runs[i] = true;
    }
  }
  {
    rt::MutexLock lock(batch->mutex);
    batch->outcomes = std::move(decided);
  }
  // The time the user took to answer is not the calls' time.
  const rt::TimePoint deadline = clock->now() + env.limit;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (runs[i]) submit_call(batch, i, *calls[i], env, pool);
  }

  // Wakes on an outcome, the cancel or the limit, whichever comes first.
  rt::UniqueLock lock(batch->mutex);
  for (;;) {
    bool open = false;
    for (const auto& o : batch->outcomes) open = open || !o;
    if (!open) break;
    std::optional<Failure> end_all;
    if (env.cancel.stop_requested()) {
      end_all = Failure{FailureKind::Cancelled, std::string(kCancelledText)};
    } else if (clock->now() >= deadline) {
      end_all = Failure{FailureKind::TimedOut, {}};
    }
    if (end_all) {
      for (std::size_t i = 0; i < calls.size(); ++i) {
        if (batch->outcomes[i]) continue;
        Failure failure = *end_all;
        if (failure.kind == FailureKind::TimedOut) failure.text = timed_out_text(calls[i]->name, env.limit);
        batch->outcomes[i].emplace(std::unexpected(std::move(failure)));
        batch->stops[i].request_stop();
      }
      break;
    }
    batch->wake = std::stop_source();
    std::stop_source wake = batch->wake;
    lock.unlock();
    {
      std::stop_callback on_cancel(env.cancel, [wake]() mutable { wake.request_stop(); });
      clock->sleep_until(deadline, wake.get_token());
    }
    lock.lock();
  }
  std::vector<Outcome> out;
  out.reserve(calls.size());
  for (auto& o : batch->outcomes) out.push_back(std::move(*o));
  return out;
}

Outcome run_one(const types::ToolCall& call, const Env& env) {
  const types::ToolCall* calls[] = {&call};
  return std::move(run_together(calls, env).front());
}

}  // namespace agent::tool_calls
