#pragma once
// The program's locks, with clang's thread-safety annotations: a member says
// which lock guards it (GUARDED_BY), a function which locks it needs
// (REQUIRES) or must not hold (EXCLUDES), and the clang pass of the test suite
// (tools/check_thread_safety.py) fails on an access the lock does not cover.
// Under g++ the annotations expand to nothing and the types are the standard
// ones underneath.
//
// A mutex is locked only through the scoped types below, never through the
// standard library's guards, which the analysis cannot see: its lock() and
// unlock() are theirs alone.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#if defined(__clang__)
#define PLINVA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PLINVA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) PLINVA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY PLINVA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) PLINVA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) PLINVA_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) PLINVA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) PLINVA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) PLINVA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) PLINVA_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) PLINVA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) PLINVA_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) PLINVA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) PLINVA_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) PLINVA_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) PLINVA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) PLINVA_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) PLINVA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) PLINVA_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) PLINVA_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS PLINVA_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace rt {

class MutexLock;
class UniqueLock;
class RecursiveLock;

// Thread-safe.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // For a caller that skips its work when another thread holds the lock; on
  // true it adopts the lock (MutexLock(mutex, std::adopt_lock)).
  [[nodiscard]] bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // Tells the analysis the caller holds the lock where it cannot see it (a
  // function called back under the lock).
  void assert_held() const ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  friend class UniqueLock;
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

  std::mutex mutex_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  // Takes over a lock that try_lock() took.
  MutexLock(Mutex& mutex, std::adopt_lock_t) REQUIRES(mutex) : mutex_(mutex) {}
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// Holds a Mutex for its scope, may let it go and take it again, and is what a
// CondVar waits with. Also a lockable of its own, for
// std::condition_variable_any (a wait that a stop token ends).
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  UniqueLock(Mutex& mutex, std::defer_lock_t) EXCLUDES(mutex) : lock_(mutex.mutex_, std::defer_lock) {}
  UniqueLock(Mutex& mutex, std::adopt_lock_t) REQUIRES(mutex) : lock_(mutex.mutex_, std::adopt_lock) {}
  ~UniqueLock() RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }
  [[nodiscard]] bool owns_lock() const { return lock_.owns_lock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// A condition variable over a UniqueLock. A predicate runs under the lock,
// which the analysis cannot see through the call: it reads guarded state with
// the REQUIRES of its lambda (`[&]() REQUIRES(mutex_) { return ready_; }`).
class CondVar {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  void wait(UniqueLock& lock) { cv_.wait(lock.lock_); }
  template <class Predicate>
  void wait(UniqueLock& lock, Predicate holds) {
    cv_.wait(lock.lock_, std::move(holds));
  }
  template <class Rep, class Period>
  std::cv_status wait_for(UniqueLock& lock, const std::chrono::duration<Rep, Period>& bound) {
    return cv_.wait_for(lock.lock_, bound);
  }
  template <class Rep, class Period, class Predicate>
  bool wait_for(UniqueLock& lock, const std::chrono::duration<Rep, Period>& bound, Predicate holds) {
    return cv_.wait_for(lock.lock_, bound, std::move(holds));
  }
  template <class Clock, class Duration>
  std::cv_status wait_until(UniqueLock& lock, const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv_.wait_until(lock.lock_, deadline);
  }
  template <class Clock, class Duration, class Predicate>
  bool wait_until(UniqueLock& lock, const std::chrono::time_point<Clock, Duration>& deadline, Predicate holds) {
    return cv_.wait_until(lock.lock_, deadline, std::move(holds));
  }

 private:
  std::condition_variable cv_;
};

// A mutex its holder may take again, for code that calls itself back under
// the lock. Thread-safe.
class CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  // As Mutex::assert_held.
  void assert_held() const ASSERT_CAPABILITY(this) {}

 private:
  friend class RecursiveLock;
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

  std::recursive_mutex mutex_;
};

class SCOPED_CAPABILITY RecursiveLock {
 public:
  explicit RecursiveLock(RecursiveMutex& mutex) ACQUIRE(mutex) : mutex_(&mutex) { mutex_->lock(); }
  ~RecursiveLock() RELEASE() {
    if (mutex_) mutex_->unlock();
  }
  // Moves out of a function that takes the lock for its caller; the analysis
  // does not follow the move, so such a lock guards nothing it checks.
  RecursiveLock(RecursiveLock&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;
  RecursiveLock& operator=(RecursiveLock&&) = delete;

 private:
  RecursiveMutex* mutex_;
};

}  // namespace rt
