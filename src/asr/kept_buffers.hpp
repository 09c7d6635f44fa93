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

// A float vector whose memory, when it ends, goes to a process-wide pool for
// the next one instead of back to the system: the results that leave a step
// (a waveform, the features) are kept the way a workspace is. A few vectors
// of at most a minute of 16 kHz audio are kept.
class KeptFloats : public std::vector<float> {
 public:
  KeptFloats() = default;
  // Adopts the values.
  KeptFloats(std::vector<float> values) : std::vector<float>(std::move(values)) {}
  KeptFloats(const KeptFloats&) = default;
  KeptFloats(KeptFloats&&) noexcept = default;
  KeptFloats& operator=(const KeptFloats&) = default;
  KeptFloats& operator=(KeptFloats&&) noexcept = default;
  ~KeptFloats();

  // A kept vector fit for `size` values (a new one when none is kept), with
  // `size` values of which only those past its earlier length are zero: the
  // caller writes every one.
  static KeptFloats reused(std::size_t size);
};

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
