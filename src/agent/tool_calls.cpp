#include "agent/tool_calls.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <optional>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "agent/approval.hpp"
#include "agent/llm_client.hpp"
#include "base/edition.hpp"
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
// up at its limit), so they share this with the waiter. At most `share` of
// its calls are on the pool at once (handed to it and not yet answered), so
// that one run never holds every thread of the pool the runs share; the
// others wait here, their limit not yet counting.
struct Batch {
  rt::Mutex mutex;
  std::vector<std::optional<Outcome>> outcomes GUARDED_BY(mutex);
  // One per call: its tool's stop. Filled before any job starts and never
  // resized after, so it needs no lock.
  std::vector<std::stop_source> stops;
  std::stop_source wake GUARDED_BY(mutex);  // asked for when an outcome arrives or a call starts
  // When each call's limit began: when it was handed to the pool (which
  // bounds its wait for a thread), then again when it started on one.
  std::vector<std::optional<rt::TimePoint>> since GUARDED_BY(mutex);
  std::vector<bool> on_pool GUARDED_BY(mutex);  // handed to the pool and not yet answered
  std::vector<bool> began GUARDED_BY(mutex);    // a thread of the pool took it up
  std::deque<std::size_t> waiting GUARDED_BY(mutex);
  std::size_t handed GUARDED_BY(mutex) = 0;
  std::size_t share = 1;

  std::vector<const types::ToolCall*> calls;  // valid while the waiter waits
  std::shared_ptr<tool_registry::ToolRegistry> registry;
  std::shared_ptr<const types::ToolContext> context;
  std::shared_ptr<rt::Clock> clock;
  ToolPool* pool = nullptr;  // alive while its jobs run and while the waiter holds it

  // Answers call `index` unless it has its answer; frees its place on the pool.
  void settle(std::size_t index, Outcome outcome) REQUIRES(mutex) {
    if (!outcomes[index]) outcomes[index].emplace(std::move(outcome));
    if (on_pool[index]) {
      on_pool[index] = false;
      --handed;
    }
    wake.request_stop();
  }
  // The calls that take the free places, to be handed to the pool once the lock is let go.
  std::vector<std::function<void()>> take_places(const std::shared_ptr<Batch>& self) REQUIRES(mutex);
};

void hand_over(std::vector<std::function<void()>> jobs, ToolPool& pool) {
  for (auto& job : jobs) pool.submit(std::move(job));
}

std::vector<std::function<void()>> Batch::take_places(const std::shared_ptr<Batch>& self) {
  std::vector<std::function<void()>> jobs;
  while (handed < share && !waiting.empty()) {
    const std::size_t index = waiting.front();
    waiting.pop_front();
    if (outcomes[index]) continue;
    on_pool[index] = true;
    ++handed;
    since[index] = clock->now();
    const types::ToolCall& call = *calls[index];
    jobs.push_back([batch = self, index, stop = stops[index], name = call.name, arguments = call.arguments]() mutable {
      ToolPool& p = *batch->pool;
      {
        rt::MutexLock lock(batch->mutex);
        if (batch->outcomes[index]) return;
        // The limit counts from here: the wait for a thread is not the call's time.
        batch->since[index] = batch->clock->now();
        batch->began[index] = true;
        batch->wake.request_stop();
      }
      const std::uint64_t id = p.next_id();
      Outcome outcome = std::unexpected(Failure{FailureKind::Cancelled, std::string(kCancelledText)});
      // A call given up while it waited for a thread is not run at all, nor
      // one whose run the user took back meanwhile (judged as it would start).
      const types::RunPremise* premise = batch->context ? batch->context->premise.get() : nullptr;
      std::optional<std::string> withdrawn = premise ? premise->withdrawn() : std::nullopt;
      if (withdrawn) {
        outcome = std::unexpected(Failure{FailureKind::Cancelled, std::move(*withdrawn)});
      } else if (!stop.stop_requested() && p.started(id, stop)) {
        outcome = from_result(batch->registry->execute(name, std::move(*arguments), *batch->context, stop.get_token()));
        p.ended(id);
      }
      std::vector<std::function<void()>> next;
      {
        rt::MutexLock lock(batch->mutex);
        batch->settle(index, std::move(outcome));
        next = batch->take_places(batch);
      }
      hand_over(std::move(next), p);
    });
  }
  return jobs;
}

}  // namespace

ToolPool::ToolPool(std::size_t threads) : threads_(std::max<std::size_t>(threads, 1)) {}

ToolPool::~ToolPool() {
  rt::BlockingPool* pool = nullptr;
  {
    rt::MutexLock lock(mutex_);
    closing_ = true;
    for (auto& [_, stop] : running_) stop.request_stop();
    pool = pool_.get();
  }
  // Joined outside the lock: the calls still running take it as they end.
  if (pool != nullptr) pool->shutdown();
}

rt::BlockingPool& ToolPool::started_pool() {
  rt::MutexLock lock(mutex_);
  if (!pool_) pool_ = std::make_unique<rt::BlockingPool>(threads_, "agent-tools");
  return *pool_;
}

// The job goes in outside the lock: a pool that has ended runs it at once,
// and the job takes the lock to register its call.
void ToolPool::submit(std::function<void()> job) { (void)started_pool().submit(std::move(job)); }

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

std::size_t ToolPool::run_share() const { return std::max<std::size_t>(1, threads() / 2); }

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

std::string not_started_text(std::string_view tool, rt::Duration limit) {
  return fmt::format(fmt::runtime(edition::text("工具 '{}' 未能启动：其他任务占用了全部线程 {} 秒",
                                                "Tool '{}' could not start: other runs held every thread for {}s")),
                     tool, std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

std::vector<Outcome> run_together(std::span<const types::ToolCall* const> calls, const Env& env) {
  auto clock = clock_of(env);
  // Held for the wait only: the calls' jobs keep the context, never the pool.
  std::shared_ptr<ToolPool> pool = env.context ? env.context->app.tool_pool.lock() : nullptr;
  auto batch = std::make_shared<Batch>();
  batch->stops.resize(calls.size());
  batch->calls.assign(calls.begin(), calls.end());
  batch->registry = env.registry;
  batch->context = env.context;
  batch->clock = clock;
  batch->pool = pool.get();
  if (pool) batch->share = pool->run_share();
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
    batch->since.resize(calls.size());
    batch->on_pool.resize(calls.size(), false);
    batch->began.resize(calls.size(), false);
  }
  // The time the user took to answer is not the calls' time: each call's
  // limit counts from when it is handed to the pool.
  std::vector<std::function<void()>> first;
  {
    rt::MutexLock lock(batch->mutex);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (runs[i]) batch->waiting.push_back(i);
    }
    if (pool) first = batch->take_places(batch);
  }
  if (pool) hand_over(std::move(first), *pool);

  // Wakes on an outcome, a start, the cancel or the nearest limit.
  rt::UniqueLock lock(batch->mutex);
  for (;;) {
    bool open = false;
    for (const auto& o : batch->outcomes) open = open || !o;
    if (!open) break;
    const rt::TimePoint now = clock->now();
    std::optional<rt::TimePoint> nearest;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (batch->outcomes[i]) continue;
      if (env.cancel.stop_requested()) {
        batch->settle(i, std::unexpected(Failure{FailureKind::Cancelled, std::string(kCancelledText)}));
        batch->stops[i].request_stop();
        continue;
      }
      if (!batch->since[i]) continue;
      const rt::TimePoint deadline = *batch->since[i] + env.limit;
      if (now >= deadline) {
        // A call no thread took up did not run slowly: it never ran.
        batch->settle(i, std::unexpected(batch->began[i]
                                             ? Failure{FailureKind::TimedOut, timed_out_text(calls[i]->name, env.limit)}
                                             : Failure{FailureKind::NotStarted, not_started_text(calls[i]->name, env.limit)}));
        batch->stops[i].request_stop();
      } else if (!nearest || deadline < *nearest) {
        nearest = deadline;
      }
    }
    std::vector<std::function<void()>> next = batch->take_places(batch);
    if (!next.empty()) {
      lock.unlock();
      hand_over(std::move(next), *pool);
      lock.lock();
      continue;
    }
    open = false;
    for (const auto& o : batch->outcomes) open = open || !o;
    if (!open) break;
    batch->wake = std::stop_source();
    std::stop_source wake = batch->wake;
    lock.unlock();
    {
      std::stop_callback on_cancel(env.cancel, [wake]() mutable { wake.request_stop(); });
      // Some open call is always on the pool, so a limit is always near.
      clock->sleep_until(nearest.value_or(now + env.limit), wake.get_token());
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
