#include "asr/kept_buffers.hpp"

#include <algorithm>

namespace asr {

namespace {

constexpr std::size_t kKeptFloats = std::size_t{16000} * 60;

struct FloatPool {
  std::mutex mutex;
  std::vector<std::vector<float>> free;
};

// Never destroyed: a vector that ends during the process's exit still finds it.
FloatPool& float_pool() {
  static auto* pool = new FloatPool;
  return *pool;
}

}  // namespace

KeptFloats::~KeptFloats() {
  const std::size_t kept = capacity();
  if (kept == 0 || kept > kKeptFloats) return;
  FloatPool& pool = float_pool();
  std::lock_guard lock(pool.mutex);
  if (pool.free.size() < kKeptWorkspaces) pool.free.push_back(std::move(static_cast<std::vector<float>&>(*this)));
}

KeptFloats KeptFloats::reused(std::size_t size) {
  KeptFloats out;
  {
    FloatPool& pool = float_pool();
    std::lock_guard lock(pool.mutex);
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
