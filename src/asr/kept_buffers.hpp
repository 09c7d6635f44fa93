#pragma once
// Work buffers a recogniser keeps between its recognitions rather than per
// thread: a recognition on a thread that has not run one before (each
// recording may get a new one) finds the buffers an earlier one grew instead
// of allocating them and faulting them in again. Thread-safe.
#include <cstddef>
#include <memory>
#include <typeindex>
#include <typeinfo>
#include <vector>

namespace asr {

// Recognitions at the same time, at most, that keep their buffers.
inline constexpr std::size_t kKeptWorkspaces = 4;

class KeptBuffers;

// A float vector whose memory, when it ends, goes back to the buffers it came
// from for the next one instead of back to the system: the results that leave
// a step (a waveform, the features) are kept the way a workspace is. A few
// vectors of at most a minute of 16 kHz audio are kept. One that was not
// taken from kept buffers (adopted values) gives its memory back to the system.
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

  struct Pool;

 private:
  friend class KeptBuffers;
  std::shared_ptr<Pool> pool_;
};

template <class T>
class KeptLease;

// What one recogniser keeps: its float vectors and a few workspaces of each
// type its steps lease. Thread-safe.
class KeptBuffers {
 public:
  KeptBuffers();

  // A kept vector fit for `size` values (a new one when none is kept), with
  // `size` values of which only those past its earlier length are zero: the
  // caller writes every one.
  KeptFloats floats(std::size_t size);

  // One workspace of type T for the lease's lifetime (see KeptLease).
  template <class T>
  KeptLease<T> workspace() {
    return KeptLease<T>(*this);
  }

 private:
  template <class T>
  friend class KeptLease;
  // A free workspace of `type`, or null.
  std::shared_ptr<void> take(std::type_index type);
  // Kept unless kKeptWorkspaces of its type are.
  void give_back(std::type_index type, std::shared_ptr<void> workspace);

  std::shared_ptr<KeptFloats::Pool> pool_;
};

// One workspace of type T: a kept one, or a new one when none is free. Handed
// back when the lease ends, after T::trim(), which lets go of what a rare
// long recording grew. The buffers must outlive the lease.
template <class T>
class KeptLease {
 public:
  explicit KeptLease(KeptBuffers& kept)
      : kept_(&kept), workspace_(std::static_pointer_cast<T>(kept.take(std::type_index(typeid(T))))) {
    if (!workspace_) workspace_ = std::make_shared<T>();
  }
  KeptLease(KeptLease&&) noexcept = default;
  KeptLease& operator=(KeptLease&&) = delete;
  ~KeptLease() {
    if (!workspace_) return;  // moved from
    workspace_->trim();
    kept_->give_back(std::type_index(typeid(T)), std::move(workspace_));
  }
  T& operator*() { return *workspace_; }
  T* operator->() { return workspace_.get(); }

 private:
  KeptBuffers* kept_;
  std::shared_ptr<T> workspace_;
};

}  // namespace asr
