#pragma once
// A closable queue between threads, bounded or not.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <optional>
#include <stop_token>

#include "rt/mutex.hpp"

namespace rt {

enum class SendError { Full, Closed };
enum class RecvError { Timeout, Closed, Stopped };

// Thread-safe. Closing wakes every waiting sender and receiver; items already
// queued can still be received after close.
template <class T>
class Channel {
 public:
  // capacity 0 means unbounded.
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Never blocks: Full when a bounded channel is full.
  std::expected<void, SendError> try_send(T value) {
    {
      rt::MutexLock lock(mutex_);
      if (closed_) return std::unexpected(SendError::Closed);
      if (full()) return std::unexpected(SendError::Full);
      items_.push_back(std::move(value));
    }
    not_empty_.notify_one();
    return {};
  }

  // Waits while a bounded channel is full. Closed when closed (or stopped) first.
  std::expected<void, SendError> send(T value, std::stop_token token = {}) {
    {
      rt::UniqueLock lock(mutex_);
      not_full_.wait(lock, token, [&]() REQUIRES(mutex_) { return closed_ || !full(); });
      if (closed_ || token.stop_requested()) return std::unexpected(SendError::Closed);
      items_.push_back(std::move(value));
    }
    not_empty_.notify_one();
    return {};
  }

  // Waits for an item; nullopt once the channel is closed and drained.
  std::optional<T> recv() {
    auto r = recv_impl({}, std::nullopt);
    if (r) return std::move(*r);
    return std::nullopt;
  }

  std::expected<T, RecvError> recv(std::stop_token token) { return recv_impl(token, std::nullopt); }

  template <class Rep, class Period>
  std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout,
                                      std::stop_token token = {}) {
    return recv_impl(token, std::chrono::steady_clock::now() +
                                std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  }

  std::optional<T> try_recv() {
    std::optional<T> out;
    {
      rt::MutexLock lock(mutex_);
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    not_full_.notify_one();
    return out;
  }

  void close() {
    {
      rt::MutexLock lock(mutex_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool is_closed() const {
    rt::MutexLock lock(mutex_);
    return closed_;
  }

  std::size_t size() const {
    rt::MutexLock lock(mutex_);
    return items_.size();
  }

 private:
  bool full() const REQUIRES(mutex_) { return capacity_ != 0 && items_.size() >= capacity_; }

  std::expected<T, RecvError> recv_impl(std::stop_token token,
                                        std::optional<std::chrono::steady_clock::time_point> deadline) {
    rt::UniqueLock lock(mutex_);
    auto ready = [&]() REQUIRES(mutex_) { return closed_ || !items_.empty(); };
    if (deadline) {
      if (!not_empty_.wait_until(lock, token, *deadline, ready)) {
        return std::unexpected(token.stop_requested() ? RecvError::Stopped : RecvError::Timeout);
      }
    } else {
      not_empty_.wait(lock, token, ready);
    }
    if (!items_.empty()) {
      T value = std::move(items_.front());
      items_.pop_front();
      lock.unlock();
      not_full_.notify_one();
      return value;
    }
    if (closed_) return std::unexpected(RecvError::Closed);
    return std::unexpected(RecvError::Stopped);
  }

  const std::size_t capacity_;
  mutable rt::Mutex mutex_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<T> items_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace rt
