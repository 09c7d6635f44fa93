#pragma once
// What start-up does to the data folder before anything reads it: the records
// a stopped run left half-written, its leftover files, and the older layouts
// of the skills and the memory tree.
#include "app/startup.hpp"

namespace app_services {

class StoredData final : public startup::Repairs, public startup::Migrations {
 public:
  Status reconcile_stale_learning_runs(const std::filesystem::path& config_dir) override;
  Status reconcile_stale_voice_assistant_records() override;
  Status reconcile_stale_voice_input_records() override;
  Status reconcile_transcription_outputs() override;
  Status remove_leftovers(const std::filesystem::path& config_dir) override;

  void run_skills_migration() override;
  void run_memory_migration() override;
};

}  // namespace app_services
