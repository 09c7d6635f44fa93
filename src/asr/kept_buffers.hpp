#pragma once
// Work buffers kept by the process between recognitions rather than per
// thread: a recognition on a thread that has not run one before (each
// recording may get a new one) finds the buffers an earlier one grew instead
// of allocating them and faulting them in again. Thread-safe.
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace asr {

// Recognitions at the same time, at most, that keep their buffers.
inline constexpr std::size_t kKeptWorkspaces = 4;

// One workspace of type T for the lease's lifetime: a kept one, or a new one
// when none is free. Handed back when the lease ends, after T::trim(), which
// lets go of what a rare long recording grew.
template <class T>
class KeptLease {
 public:
  KeptLease() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        workspace_ = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!workspace_) workspace_ = std::make_unique<T>();
  }
  KeptLease(const KeptLease&) = delete;
  KeptLease& operator=(const KeptLease&) = delete;
  ~KeptLease() {
    workspace_->trim();
    std::lock_guard lock(mutex_);
    if (free_.size() < kKeptWorkspaces) free_.push_back(std::move(workspace_));
  }
  T& operator*() { return *workspace_; }
  T* operator->() { return workspace_.get(); }

 private:
  static inline std::mutex mutex_;
  static inline std::vector<std::unique_ptr<T>> free_;
  std::unique_ptr<T> workspace_;
};

}  // namespace asr
