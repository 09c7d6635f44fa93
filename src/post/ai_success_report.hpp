#pragma once
// The first successful AI correction of a dictation in the application's life
// sends one usage event ("ai_correction_success" with the model and the
// correction's latency); later successes send nothing. A failed or skipped
// send still counts as the one report.
#include <cstdint>
#include <string>

#include "post/post_context.hpp"

namespace post {

// Never blocks: the report goes out on a task of its own. Thread-safe.
void report_ai_correction_success_once(const PostApp& post, std::string model, std::uint64_t latency_ms);

}  // namespace post
