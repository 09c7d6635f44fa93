#include "post/ai_success_report.hpp"

#include "recording/recording_helpers.hpp"

using recording::spawn_correction_success_report;

namespace post {

void report_ai_correction_success_once(const PostApp& post, std::string model, std::uint64_t latency_ms) {
  std::call_once(post.ai_success_reported,
                 [&] { spawn_correction_success_report(post.app, std::move(model), latency_ms); });
}

}  // namespace post
