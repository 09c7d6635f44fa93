#pragma once
// Peak heap use of one call, for benchmarks that hold a reader's memory to a
// multiple of its input. Include it in exactly one source file of a benchmark
// executable: it replaces the global operator new and delete.
//
// Counts the usable size of every block plus malloc's 8-byte header, which is
// close to what the process really holds; memory the C library allocates with
// malloc directly is not seen.
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace peak_heap {

inline std::atomic<std::size_t> g_live{0};
inline std::atomic<std::size_t> g_peak{0};
inline constexpr std::size_t kChunkHeader = 8;

inline void note_alloc(void* p) {
  std::size_t now = g_live.fetch_add(malloc_usable_size(p) + kChunkHeader) + malloc_usable_size(p) + kChunkHeader;
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

inline void note_free(void* p) {
  if (p != nullptr) g_live.fetch_sub(malloc_usable_size(p) + kChunkHeader);
}

// Heap bytes held above the level at construction, at their highest.
class Scope {
 public:
  Scope() : base_(g_live.load()) { g_peak.store(base_); }
  std::size_t peak() const {
    std::size_t p = g_peak.load();
    return p > base_ ? p - base_ : 0;
  }

 private:
  std::size_t base_;
};

inline void* allocate(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  note_alloc(p);
  return p;
}

inline void* allocate_aligned(std::size_t n, std::align_val_t align) {
  void* p = nullptr;
  if (::posix_memalign(&p, static_cast<std::size_t>(align), n == 0 ? 1 : n) != 0) throw std::bad_alloc();
  note_alloc(p);
  return p;
}

inline void release(void* p) {
  note_free(p);
  std::free(p);
}

}  // namespace peak_heap

void* operator new(std::size_t n) { return peak_heap::allocate(n); }
void* operator new[](std::size_t n) { return peak_heap::allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return peak_heap::allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return peak_heap::allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t n, std::align_val_t a) { return peak_heap::allocate_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return peak_heap::allocate_aligned(n, a); }
void operator delete(void* p) noexcept { peak_heap::release(p); }
void operator delete[](void* p) noexcept { peak_heap::release(p); }
void operator delete(void* p, std::size_t) noexcept { peak_heap::release(p); }
void operator delete[](void* p, std::size_t) noexcept { peak_heap::release(p); }
void operator delete(void* p, std::align_val_t) noexcept { peak_heap::release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { peak_heap::release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { peak_heap::release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { peak_heap::release(p); }
