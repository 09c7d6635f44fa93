#pragma once
// Automatic learning in the running program: each stretch the capture side
// closed is learned once, one after the other, while total recall is on and
// the user has switched automatic learning on.
#include <memory>
#include <optional>
#include <string_view>

#include "config/app_config.hpp"
#include "learning/learning_run.hpp"
#include "rt/clock.hpp"
#include "rt/mutex.hpp"
#include "total_recall/auto_learning.hpp"

namespace total_recall_learning {

// Learns one closed segment: skipped when switched off or when it has a run
// record already; its episode marked before and after.
void try_auto_learn_segment(const LearningRunHost& host, const total_recall::auto_learning::PendingSegment& segment,
                            std::string_view reason);

// Where the loop finds the running program's state: start-up starts the loop
// before the state exists, so it is looked up each time a segment is learned.
class StateSource {
 public:
  virtual ~StateSource() = default;
  virtual std::shared_ptr<config::AppState> state() const = 0;
};

// The 10 s timer over the program's segments, and the learner it hands
// them: a job of the shell's runtime learns the queue in order. The program
// owns one; it stops its timer when it goes. Thread-safe.
class AutoLearningLoop {
 public:
  // `host.state`, when set, is the state; else `source` is asked for it.
  AutoLearningLoop(std::shared_ptr<total_recall::auto_learning::Segments> segments, LearningRunHost host,
                   std::shared_ptr<const StateSource> source = nullptr);
  ~AutoLearningLoop();
  AutoLearningLoop(const AutoLearningLoop&) = delete;
  AutoLearningLoop& operator=(const AutoLearningLoop&) = delete;

  // Starts the timer on `host.clock` (else the shell's runtime clock) once; a second call while it runs does nothing.
  void start();
  // Ends the timer (the program's end, tests).
  void stop();

 private:
  std::shared_ptr<total_recall::auto_learning::Segments> segments_;
  LearningRunHost host_;
  std::shared_ptr<const StateSource> source_;
  rt::Mutex mutex_;
  std::optional<rt::Timer> timer_ GUARDED_BY(mutex_);
};

}  // namespace total_recall_learning
