#pragma once
// The sequenced runtime: short work (a page command, a card, a timer, a
// delayed job, a tool's inner step) runs as jobs on a bounded set of worker
// threads, never on a thread of its own. Jobs posted to one sequence run one
// at a time in the order they were posted; a delayed job waits as a timer of
// the runtime's clock (one queue for all its timers, rt/clock.hpp), so that
// a test moves it with the manual clock instead of sleeping.
//
// A long-lived loop (a tap, the audio thread, a websocket's I/O while its
// session is open) keeps a thread of its own: rt::spawn in rt/task.hpp.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "rt/clock.hpp"

namespace rt {

// Told of a job that ended by an exception: the job's name and the
// exception's text. The runtime has no logger; its owner gives one.
using FailureSink = std::function<void(std::string_view job, std::string_view what)>;

// A job. Its stop token is set when its owner cancels it or the runtime ends;
// a job that may take a while checks it.
using Job = std::move_only_function<void(std::stop_token)>;

struct RuntimeLimits {
  // Worker threads at most: a job past them waits for a free one.
  std::size_t max_workers = 32;
  // Idle workers kept; the others end after `idle_time` without work.
  std::size_t kept_workers = 2;
  std::chrono::milliseconds idle_time{30000};
  // Jobs not yet started (delayed ones included) at most: a post past it is
  // refused, so that what a peer sends can fill no more than this.
  std::size_t max_queued = 10000;
  // How long the destructor waits for jobs still running.
  std::chrono::milliseconds end_bound{15000};
};

namespace detail {
struct JobState;
struct SequenceState;
struct RuntimeState;

template <class F>
Job as_job(F&& fn) {
  if constexpr (std::is_invocable_v<std::decay_t<F>&, std::stop_token>) {
    return Job(std::forward<F>(fn));
  } else {
    return Job([fn = std::forward<F>(fn)](std::stop_token) mutable { fn(); });
  }
}
}  // namespace detail

// What the poster keeps of a job. Thread-safe; copies refer to the same job.
class JobHandle {
 public:
  JobHandle() = default;
  explicit JobHandle(std::shared_ptr<detail::JobState> job) : job_(std::move(job)) {}

  // False when the runtime refused the job (it has ended, or its queue or
  // the sequence's is full): the job never runs.
  bool posted() const;
  // A job that has not started never starts (it is dropped at once); a
  // running one finds its stop token set.
  void cancel() const;
  // It ran to its end, or never will.
  bool is_finished() const;
  // Waits (real time, at most `bound`) until it is finished. False at once
  // on the job's own thread.
  bool wait_for(Duration bound) const;

 private:
  std::shared_ptr<detail::JobState> job_;
};

// Jobs that run one at a time, in the order they were posted (a delayed one
// joins the order when its time comes). Thread-safe; copies refer to the same
// sequence. A default one refuses every post.
class Sequence {
 public:
  Sequence() = default;
  explicit Sequence(std::shared_ptr<detail::SequenceState> state) : state_(std::move(state)) {}

  template <class F>
  JobHandle post(std::string name, F&& fn) {
    return post_job(std::move(name), detail::as_job(std::forward<F>(fn)));
  }
  template <class F>
  JobHandle post_after(std::string name, Duration delay, F&& fn) {
    return post_job_after(std::move(name), delay, detail::as_job(std::forward<F>(fn)));
  }
  // Jobs posted that have not started yet (delayed ones once due).
  std::size_t queued() const;
  bool valid() const { return state_ != nullptr; }

 private:
  JobHandle post_job(std::string name, Job job);
  JobHandle post_job_after(std::string name, Duration delay, Job job);

  std::shared_ptr<detail::SequenceState> state_;
};

// Thread-safe. Outlives whatever posts to it, and is never destroyed by one
// of its own jobs.
class Runtime {
 public:
  explicit Runtime(Clock& clock, FailureSink on_failure = {}, RuntimeLimits limits = {});
  // shutdown(limits.end_bound), unless it was called before.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `fn` soon on a worker; `fn` takes a std::stop_token or nothing.
  template <class F>
  JobHandle post(std::string name, F&& fn) {
    return post_job(std::move(name), detail::as_job(std::forward<F>(fn)));
  }
  // Runs `fn` once `delay` has passed on the clock.
  template <class F>
  JobHandle post_after(std::string name, Duration delay, F&& fn) {
    return post_job_after(std::move(name), delay, detail::as_job(std::forward<F>(fn)));
  }
  // A new sequence. `capacity` bounds its jobs not yet started (0: only the
  // runtime's bound), for a sequence that a peer fills.
  Sequence sequence(std::string name, std::size_t capacity = 0);

  Clock& clock() const;

  // The end: later posts are refused and delayed jobs not yet due are
  // dropped; the jobs already queued still run, in their order, with their
  // stop tokens set. Waits (real time) up to `bound` for them; false when
  // some still run, which are then left to the process's end.
  bool shutdown(Duration bound);

  // --- for tests ---
  // True once no job is queued or running and no delayed job is due on the
  // clock, within `bound` (real time).
  bool wait_idle(Duration bound) const;
  // Delayed jobs waiting for their time, and a wait for their number to
  // reach `count` (for a test that must know a timer is set before it moves
  // the clock).
  std::size_t pending_timers() const;
  bool wait_for_timers(std::size_t count, Duration bound) const;
  std::size_t worker_count() const;

 private:
  JobHandle post_job(std::string name, Job job);
  JobHandle post_job_after(std::string name, Duration delay, Job job);

  std::shared_ptr<detail::RuntimeState> state_;
};

}  // namespace rt
