#pragma once
// Automatic learning in the running program: each stretch the capture side
// closed is learned once, one after the other, while total recall is on and
// the user has switched automatic learning on.
#include <string_view>

#include "config/app_config.hpp"
#include "learning/learning_run.hpp"
#include "total_recall/auto_learning.hpp"

namespace total_recall_learning {

// Total recall is on (approved, signed in, shown) and so is automatic learning.
bool auto_learning_switched_on(const config::AppConfig& config);

// Learns one closed segment: skipped when switched off or when it has a run
// record already; its episode marked before and after.
void try_auto_learn_segment(const LearningRunHost& host, const total_recall::auto_learning::PendingSegment& segment,
                            std::string_view reason);

// Hands the queue its learner (a worker task learns the queue in order) and
// starts the 10 s timer on `host.clock` once; `stop_auto_learning_loop` ends
// the timer (the program's end, tests).
void start_auto_learning_loop(LearningRunHost host);
void stop_auto_learning_loop();

}  // namespace total_recall_learning
