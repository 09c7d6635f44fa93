#pragma once
// The running model downloads: the download job of each model manager, so
// that a forced start can stop the running one and wait for its end.
#include <map>
#include <optional>

#include "rt/mutex.hpp"
#include "rt/runtime.hpp"

namespace asr::onnx_adapter {
class ModelManager;
}

namespace model_commands {

// Thread-safe.
class Downloads {
 public:
  // Held by a start while it tests and sets the shared download state.
  rt::Mutex& start_lock() { return start_; }
  void set(const asr::onnx_adapter::ModelManager* manager, rt::JobHandle job);
  std::optional<rt::JobHandle> get(const asr::onnx_adapter::ModelManager* manager);

 private:
  rt::Mutex start_;
  rt::Mutex mutex_;
  std::map<const asr::onnx_adapter::ModelManager*, rt::JobHandle> jobs_ GUARDED_BY(mutex_);
};

}  // namespace model_commands
