#include "config/ai_migration.hpp"

#include "logging.hpp"

namespace config {

AiSection merged_ai_section(const AppConfig& stored, std::uint32_t from) {
  if (!stored.ai && stored.config_version < 3) {
    logging::info("[Config Migration] Migrating from v{} to v3 (nested AI config)", from);
  }
  return stored.ai;
}

ai_correction::AiCorrectionConfig flat_correction_from(const AiSection&) { return {}; }

bool xai_model_names_differ(const AppConfig&, const AppConfig&) { return false; }

}  // namespace config
