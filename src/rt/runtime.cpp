#include "rt/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <map>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "rt/mutex.hpp"

namespace rt {

namespace detail {

// Everything below is guarded by RuntimeState::mutex, except what a job's
// own worker touches while it runs (its function and stop token).
enum class Phase { Waiting, Running, Done };

struct JobState {
  std::string name;
  Job fn;
  std::stop_source stop;
  std::weak_ptr<RuntimeState> runtime;
  // Where it runs: on its own, or in this sequence's order.
  std::shared_ptr<SequenceState> sequence;
  Phase phase = Phase::Waiting;
  bool refused = false;
  bool timed = false;  // delayed, due at `deadline`
  TimePoint deadline{};
  Timer timer;  // set on the runtime's clock while it is delayed
  std::thread::id runner;
};

struct SequenceState {
  std::string name;
  std::size_t capacity = 0;
  std::shared_ptr<RuntimeState> runtime;
  std::deque<std::shared_ptr<JobState>> items;
  // A turn of this sequence is queued for a worker or running.
  bool scheduled = false;
};

// A worker's next piece of work: a job of its own, or the next job of a
// sequence.
struct Ready {
  std::shared_ptr<JobState> job;
  std::shared_ptr<SequenceState> sequence;
};

struct Worker {
  std::thread thread;
  bool done = false;
};

struct RuntimeState {
  RuntimeState(Clock& c, FailureSink sink, RuntimeLimits l) : clock(c), on_failure(std::move(sink)), limits(l) {}

  Clock& clock;
  const FailureSink on_failure;
  const RuntimeLimits limits;

  mutable rt::Mutex mutex;
  // Jobs ended, timers set or moved, workers gone: what waiters look at.
  mutable std::condition_variable_any changed;
  std::condition_variable_any work;

  std::deque<Ready> ready GUARDED_BY(mutex);
  std::size_t waiting GUARDED_BY(mutex) = 0;  // jobs posted and not started, delayed ones included
  std::size_t running GUARDED_BY(mutex) = 0;
  std::size_t idle GUARDED_BY(mutex) = 0;
  std::size_t workers GUARDED_BY(mutex) = 0;
  std::list<Worker> threads GUARDED_BY(mutex);
  // The delayed jobs, each with its timer on the clock.
  std::multimap<TimePoint, std::shared_ptr<JobState>> timers GUARDED_BY(mutex);
  // Every job not finished, so that the end reaches each one's stop token.
  std::unordered_map<const JobState*, std::stop_source> live GUARDED_BY(mutex);
  bool closed GUARDED_BY(mutex) = false;
  bool shut_down GUARDED_BY(mutex) = false;  // shutdown has returned once
  bool abandoned GUARDED_BY(mutex) = false;  // it returned with jobs still running
};

namespace {

void name_thread(std::string_view name) {
  std::string shown(name.substr(0, 15));
  pthread_setname_np(pthread_self(), shown.c_str());
}

void report(const RuntimeState& s, std::string_view job, std::string_view what) {
  if (!s.on_failure) return;
  try {
    s.on_failure(job, what);
  } catch (...) {
    // A sink that fails cannot be told so.
  }
}

// With the lock held: the job will not run; its function is handed back to
// be destroyed outside the lock (its captures may post again).
Job drop(RuntimeState& s, JobState& job) REQUIRES(s.mutex) {
  job.phase = Phase::Done;
  job.timed = false;
  s.live.erase(&job);
  s.changed.notify_all();
  return std::move(job.fn);
}

void worker_loop(std::shared_ptr<RuntimeState> s, Worker* me);

// With the lock held. More queued work than idle workers to take it starts a
// worker, up to the limit.
void enqueue(RuntimeState& s, const std::shared_ptr<RuntimeState>& self, Ready next) REQUIRES(s.mutex) {
  s.ready.push_back(std::move(next));
  if (s.ready.size() > s.idle && s.workers < s.limits.max_workers) {
    // Retired workers have left their loop; joining them takes no time.
    for (auto it = s.threads.begin(); it != s.threads.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      if (it->thread.joinable()) it->thread.join();
      it = s.threads.erase(it);
    }
    auto& worker = s.threads.emplace_back();
    try {
      worker.thread = std::thread(worker_loop, self, &worker);
      ++s.workers;
      if (s.abandoned) worker.thread.detach();
    } catch (const std::system_error& e) {
      s.threads.pop_back();
      // The job stays queued for a worker that is running or starts later.
      report(s, "runtime", e.what());
    }
  }
  s.work.notify_one();
}

// With the lock held: a job whose time has come, or that was just posted,
// goes where it runs.
void make_ready(RuntimeState& s, const std::shared_ptr<RuntimeState>& self, std::shared_ptr<JobState> job)
    REQUIRES(s.mutex) {
  if (auto sequence = job->sequence) {
    sequence->items.push_back(std::move(job));
    if (!sequence->scheduled) {
      sequence->scheduled = true;
      enqueue(s, self, Ready{nullptr, std::move(sequence)});
    }
    return;
  }
  enqueue(s, self, Ready{std::move(job), nullptr});
}

void run_job(RuntimeState& s, const std::shared_ptr<JobState>& job) {
  Job fn;
  {
    rt::MutexLock lock(s.mutex);
    if (job->phase != Phase::Waiting) return;  // cancelled while it waited
    job->phase = Phase::Running;
    job->runner = std::this_thread::get_id();
    --s.waiting;
    fn = std::move(job->fn);
  }
  name_thread(job->name);
  try {
    fn(job->stop.get_token());
  } catch (const std::exception& e) {
    report(s, job->name, e.what());
  } catch (...) {
    report(s, job->name, "unknown exception");
  }
  // What it captured goes before it counts as finished, so that a waiter
  // may then drop what those captures pointed at.
  fn = nullptr;
  name_thread("rt-worker");
  rt::MutexLock lock(s.mutex);
  job->phase = Phase::Done;
  s.live.erase(job.get());
  s.changed.notify_all();
}

// One piece of work. A sequence runs its next job, then queues its next turn
// behind whatever else is waiting, so that a busy sequence holds no worker
// from the others.
void run_ready(RuntimeState& s, const std::shared_ptr<RuntimeState>& self, Ready next) {
  if (!next.sequence) return run_job(s, next.job);
  std::shared_ptr<JobState> job;
  {
    rt::MutexLock lock(s.mutex);
    if (!next.sequence->items.empty()) {
      job = std::move(next.sequence->items.front());
      next.sequence->items.pop_front();
    }
  }
  if (job) run_job(s, job);
  rt::MutexLock lock(s.mutex);
  if (next.sequence->items.empty()) {
    next.sequence->scheduled = false;
  } else {
    enqueue(s, self, std::move(next));
  }
}

void worker_loop(std::shared_ptr<RuntimeState> s, Worker* me) {
  name_thread("rt-worker");
  rt::UniqueLock lock(s->mutex);
  for (;;) {
    ++s->idle;
    bool woken = s->work.wait_for(lock, s->limits.idle_time,
                                  [&]() REQUIRES(s->mutex) { return !s->ready.empty() || s->closed; });
    --s->idle;
    if (s->ready.empty()) {
      if (s->closed || (!woken && s->workers > s->limits.kept_workers)) break;
      continue;
    }
    Ready next = std::move(s->ready.front());
    s->ready.pop_front();
    ++s->running;
    lock.unlock();
    run_ready(*s, s, std::move(next));
    lock.lock();
    --s->running;
    s->changed.notify_all();
  }
  --s->workers;
  me->done = true;
  s->changed.notify_all();
}

// With the lock held: takes a delayed job out of the delayed ones.
void untime(RuntimeState& s, JobState& job) REQUIRES(s.mutex) {
  auto [first, last] = s.timers.equal_range(job.deadline);
  for (auto it = first; it != last; ++it) {
    if (it->second.get() == &job) {
      s.timers.erase(it);
      break;
    }
  }
  job.timed = false;
}

// On the clock's timer: the job's time has come; it goes where it runs.
void on_due(const std::weak_ptr<RuntimeState>& runtime, const std::weak_ptr<JobState>& delayed) {
  auto s = runtime.lock();
  auto job = delayed.lock();
  if (!s || !job) return;
  rt::MutexLock lock(s->mutex);
  if (s->closed || !job->timed || job->phase != Phase::Waiting) return;
  untime(*s, *job);
  make_ready(*s, s, std::move(job));
  s->changed.notify_all();
}

bool idle_now(const RuntimeState& s) REQUIRES(s.mutex) {
  if (!s.ready.empty() || s.running > 0) return false;
  return s.timers.empty() || s.timers.begin()->first > s.clock.now();
}

std::shared_ptr<JobState> new_job(const std::shared_ptr<RuntimeState>& s, std::string name, Job fn,
                                  std::shared_ptr<SequenceState> sequence) {
  auto job = std::make_shared<JobState>();
  job->name = std::move(name);
  job->fn = std::move(fn);
  job->runtime = s;
  job->sequence = std::move(sequence);
  return job;
}

// With the lock held: whether a post may add a job.
bool accepts(const RuntimeState& s, const SequenceState* sequence) REQUIRES(s.mutex) {
  if (s.closed || s.waiting >= s.limits.max_queued) return false;
  return sequence == nullptr || sequence->capacity == 0 || sequence->items.size() < sequence->capacity;
}

JobHandle refuse(std::shared_ptr<JobState> job) {
  job->refused = true;
  job->phase = Phase::Done;
  job->sequence.reset();
  // The function goes now, in the poster's thread, outside any lock.
  job->fn = nullptr;
  return JobHandle(std::move(job));
}

JobHandle post_now(const std::shared_ptr<RuntimeState>& s, std::string name, Job fn,
                   std::shared_ptr<SequenceState> sequence) {
  auto job = new_job(s, std::move(name), std::move(fn), std::move(sequence));
  {
    rt::MutexLock lock(s->mutex);
    if (accepts(*s, job->sequence.get())) {
      ++s->waiting;
      s->live.emplace(job.get(), job->stop);
      make_ready(*s, s, job);
      return JobHandle(std::move(job));
    }
  }
  return refuse(std::move(job));
}

JobHandle post_later(const std::shared_ptr<RuntimeState>& s, std::string name, Duration delay, Job fn,
                     std::shared_ptr<SequenceState> sequence) {
  auto job = new_job(s, std::move(name), std::move(fn), std::move(sequence));
  TimePoint deadline{};
  {
    rt::UniqueLock lock(s->mutex);
    if (!accepts(*s, job->sequence.get())) {
      lock.unlock();
      return refuse(std::move(job));
    }
    ++s->waiting;
    s->live.emplace(job.get(), job->stop);
    job->timed = true;
    deadline = job->deadline = s->clock.now() + std::max(delay, Duration::zero());
    s->timers.emplace(deadline, job);
    s->changed.notify_all();
  }
  // Set outside the lock: a manual clock runs a timer that is due at once.
  Timer timer = s->clock.call_at(deadline, [runtime = std::weak_ptr<RuntimeState>(s),
                                            delayed = std::weak_ptr<JobState>(job)] { on_due(runtime, delayed); });
  {
    rt::MutexLock lock(s->mutex);
    // Kept while it waits; one cancelled meanwhile drops it at once.
    if (job->timed) job->timer = std::move(timer);
  }
  return JobHandle(std::move(job));
}

}  // namespace
}  // namespace detail

using detail::Phase;

// --- JobHandle ---

bool JobHandle::posted() const { return job_ && !job_->refused; }

void JobHandle::cancel() const {
  if (!job_) return;
  Job dropped;
  Timer timer;
  if (auto s = job_->runtime.lock()) {
    rt::MutexLock lock(s->mutex);
    if (job_->phase == Phase::Waiting) {
      // Taken out of wherever it waits, so that it holds no timer and no
      // place in a queue.
      if (job_->timed) {
        detail::untime(*s, *job_);
        timer = std::move(job_->timer);
      } else if (job_->sequence && std::erase(job_->sequence->items, job_) > 0) {
        // An emptied sequence's queued turn finds nothing and ends.
      } else {
        std::erase_if(s->ready, [&](const detail::Ready& r) { return r.job == job_; });
      }
      --s->waiting;
      dropped = detail::drop(*s, *job_);
    }
  }
  job_->stop.request_stop();
  // The timer goes outside the lock: its run, if under way, takes the lock.
  timer.cancel();
}

bool JobHandle::is_finished() const {
  if (!job_) return true;
  auto s = job_->runtime.lock();
  if (!s) return true;
  rt::MutexLock lock(s->mutex);
  return job_->phase == Phase::Done;
}

bool JobHandle::wait_for(Duration bound) const {
  if (!job_) return true;
  auto s = job_->runtime.lock();
  if (!s) return true;
  rt::UniqueLock lock(s->mutex);
  if (job_->phase == Phase::Running && job_->runner == std::this_thread::get_id()) return false;
  return s->changed.wait_for(lock, bound, [&] { return job_->phase == Phase::Done; });
}

// --- Sequence ---

JobHandle Sequence::post_job(std::string name, Job job) {
  if (!state_) return detail::refuse(detail::new_job(nullptr, std::move(name), std::move(job), nullptr));
  return detail::post_now(state_->runtime, std::move(name), std::move(job), state_);
}

JobHandle Sequence::post_job_after(std::string name, Duration delay, Job job) {
  if (!state_) return detail::refuse(detail::new_job(nullptr, std::move(name), std::move(job), nullptr));
  return detail::post_later(state_->runtime, std::move(name), delay, std::move(job), state_);
}

std::size_t Sequence::queued() const {
  if (!state_) return 0;
  rt::MutexLock lock(state_->runtime->mutex);
  return state_->items.size();
}

// --- Runtime ---

Runtime::Runtime(Clock& clock, FailureSink on_failure, RuntimeLimits limits)
    : state_(std::make_shared<detail::RuntimeState>(clock, std::move(on_failure), limits)) {}

Runtime::~Runtime() {
  bool ended_before = false;
  {
    rt::MutexLock lock(state_->mutex);
    ended_before = state_->shut_down;
  }
  if (!ended_before) shutdown(state_->limits.end_bound);
}

JobHandle Runtime::post_job(std::string name, Job job) {
  return detail::post_now(state_, std::move(name), std::move(job), nullptr);
}

JobHandle Runtime::post_job_after(std::string name, Duration delay, Job job) {
  return detail::post_later(state_, std::move(name), delay, std::move(job), nullptr);
}

Sequence Runtime::sequence(std::string name, std::size_t capacity) {
  auto state = std::make_shared<detail::SequenceState>();
  state->name = std::move(name);
  state->capacity = capacity;
  state->runtime = state_;
  return Sequence(std::move(state));
}

Clock& Runtime::clock() const { return state_->clock; }

bool Runtime::shutdown(Duration bound) {
  auto& s = *state_;
  std::vector<Job> dropped;
  std::vector<Timer> timers;
  {
    rt::MutexLock lock(s.mutex);
    if (!s.closed) {
      s.closed = true;
      for (auto& [deadline, job] : s.timers) {
        --s.waiting;
        timers.push_back(std::move(job->timer));
        job->timed = false;
        dropped.push_back(detail::drop(s, *job));
      }
      s.timers.clear();
      for (auto& [job, stop] : s.live) stop.request_stop();
      s.work.notify_all();
      s.changed.notify_all();
    }
  }
  // Outside the lock: a timer's run under way takes it.
  timers.clear();
  dropped.clear();
  std::list<detail::Worker> threads;
  bool ended = false;
  {
    rt::UniqueLock lock(s.mutex);
    ended = s.changed.wait_for(lock, bound, [&]() REQUIRES(s.mutex) {
      return s.ready.empty() && s.running == 0 && s.workers == 0;
    });
    if (ended) {
      threads.swap(s.threads);
    } else {
      // A worker still in a job keeps the state alive through its own
      // reference and ends with the process; so does one started for the
      // jobs queued behind it.
      s.abandoned = true;
      for (auto& w : s.threads) {
        if (w.thread.joinable()) w.thread.detach();
      }
    }
    s.shut_down = true;
  }
  for (auto& w : threads) {
    if (w.thread.joinable()) w.thread.join();
  }
  return ended;
}

bool Runtime::wait_idle(Duration bound) const {
  auto& s = *state_;
  rt::UniqueLock lock(s.mutex);
  // A due job's timer moves it and tells the waiters (on the manual clock
  // within the advance); until then it keeps this waiting.
  return s.changed.wait_for(lock, bound, [&]() REQUIRES(s.mutex) { return detail::idle_now(s); });
}

std::size_t Runtime::pending_timers() const {
  rt::MutexLock lock(state_->mutex);
  return state_->timers.size();
}

bool Runtime::wait_for_timers(std::size_t count, Duration bound) const {
  auto& s = *state_;
  rt::UniqueLock lock(s.mutex);
  return s.changed.wait_for(lock, bound, [&]() REQUIRES(s.mutex) { return s.timers.size() >= count; });
}

std::size_t Runtime::worker_count() const {
  rt::MutexLock lock(state_->mutex);
  return state_->workers;
}

}  // namespace rt
