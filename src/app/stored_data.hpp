#pragma once
// What start-up does to the data folder before anything reads it: the records
// a stopped run left half-written, its leftover files, and the older layouts
// of the skills and the memory tree.
#include <memory>

#include "app/startup.hpp"

namespace transcription_storage {
class History;
}

namespace app_services {

class StoredData final : public startup::Repairs, public startup::Migrations {
 public:
  explicit StoredData(std::shared_ptr<transcription_storage::History> history) : history_(std::move(history)) {}

  Status reconcile_stale_learning_runs(const std::filesystem::path& config_dir) override;
  Status reconcile_stale_voice_assistant_records() override;
  Status reconcile_stale_voice_input_records() override;
  Status reconcile_transcription_outputs() override;
  Status remove_leftovers(const std::filesystem::path& config_dir) override;

  void run_skills_migration() override;
  void run_memory_migration() override;

 private:
  std::shared_ptr<transcription_storage::History> history_;
};

}  // namespace app_services
