#include "commands/model_downloads.hpp"

namespace model_commands {

void Downloads::set(const asr::onnx_adapter::ModelManager* manager, rt::JobHandle job) {
  rt::MutexLock lock(mutex_);
  jobs_[manager] = std::move(job);
}

std::optional<rt::JobHandle> Downloads::get(const asr::onnx_adapter::ModelManager* manager) {
  rt::MutexLock lock(mutex_);
  auto it = jobs_.find(manager);
  if (it == jobs_.end()) return std::nullopt;
  return it->second;
}

}  // namespace model_commands
