#include "commands/model_downloads.hpp"

namespace model_commands {

void Downloads::set(const asr::onnx_adapter::ModelManager* manager, rt::TaskHandle task) {
  std::lock_guard lock(mutex_);
  tasks_[manager] = std::move(task);
}

std::optional<rt::TaskHandle> Downloads::get(const asr::onnx_adapter::ModelManager* manager) {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(manager);
  if (it == tasks_.end()) return std::nullopt;
  return it->second;
}

}  // namespace model_commands
