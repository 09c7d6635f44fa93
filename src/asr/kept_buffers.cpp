#include "asr/kept_buffers.hpp"

#include <algorithm>
#include <utility>

#include "rt/mutex.hpp"

namespace asr {

namespace {

constexpr std::size_t kKeptFloats = std::size_t{16000} * 60;

}  // namespace

// The free vectors, and the free workspaces by type, under one lock.
struct KeptFloats::Pool {
  rt::Mutex mutex;
  std::vector<std::vector<float>> free GUARDED_BY(mutex);
  std::vector<std::pair<std::type_index, std::vector<std::shared_ptr<void>>>> workspaces GUARDED_BY(mutex);

  std::vector<std::shared_ptr<void>>& free_of(std::type_index type) REQUIRES(mutex) {
    for (auto& [kept_type, kept] : workspaces) {
      if (kept_type == type) return kept;
    }
    return workspaces.emplace_back(type, std::vector<std::shared_ptr<void>>{}).second;
  }
};

KeptFloats::~KeptFloats() {
  const std::size_t kept = capacity();
  if (!pool_ || kept == 0 || kept > kKeptFloats) return;
  rt::MutexLock lock(pool_->mutex);
  if (pool_->free.size() < kKeptWorkspaces) pool_->free.push_back(std::move(static_cast<std::vector<float>&>(*this)));
}

KeptBuffers::KeptBuffers() : pool_(std::make_shared<KeptFloats::Pool>()) {}

std::shared_ptr<void> KeptBuffers::take(std::type_index type) {
  rt::MutexLock lock(pool_->mutex);
  auto& free = pool_->free_of(type);
  if (free.empty()) return nullptr;
  auto workspace = std::move(free.back());
  free.pop_back();
  return workspace;
}

void KeptBuffers::give_back(std::type_index type, std::shared_ptr<void> workspace) {
  rt::MutexLock lock(pool_->mutex);
  auto& free = pool_->free_of(type);
  if (free.size() < kKeptWorkspaces) free.push_back(std::move(workspace));
}

KeptFloats KeptBuffers::floats(std::size_t size) {
  KeptFloats out;
  out.pool_ = pool_;
  {
    KeptFloats::Pool& pool = *pool_;
    rt::MutexLock lock(pool.mutex);
    // The smallest that holds `size`, else the largest.
    auto best = pool.free.end();
    for (auto it = pool.free.begin(); it != pool.free.end(); ++it) {
      const bool fits = it->capacity() >= size;
      if (best == pool.free.end()) {
        best = it;
      } else if (fits ? best->capacity() < size || it->capacity() < best->capacity()
                      : best->capacity() < size && it->capacity() > best->capacity()) {
        best = it;
      }
    }
    if (best != pool.free.end()) {
      static_cast<std::vector<float>&>(out) = std::move(*best);
      pool.free.erase(best);
    }
  }
  out.resize(size);
  return out;
}

}  // namespace asr
