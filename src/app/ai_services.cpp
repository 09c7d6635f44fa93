#include "app/ai_services.hpp"

#include "ai/member_correction.hpp"
#include "net/http_client.hpp"

using recording::RecordingServices;

namespace ai_services {

void add_to(RecordingServices& services) {
  services.spawn_ai_correction_warmup = [](std::string base_url, std::string provider) {
    // Not awaited: the runtime keeps the task until it ends.
    (void)net::spawn_connection_warmup(std::move(base_url), std::move(provider));
  };
  services.build_member_correction_session_options =
      [](const config::AppConfig& config, const std::vector<config::skills::SkillEntry>& skills,
         const std::string& trigger_source) -> std::string {
    auto options = ai::member_correction::build_member_correction_session_options(config, skills, trigger_source);
    return options ? ai::member_correction::to_json_text(*options) : std::string();
  };
}

}  // namespace ai_services
