#pragma once
// Peak heap use of one call, counted at malloc itself, so the C libraries'
// buffers (an image scaler's, a JPEG encoder's) are seen as well as the C++
// ones. Include it in exactly one source file of a benchmark executable: it
// replaces the C library's allocation functions with counting ones that call
// glibc's own.
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
void* __libc_malloc(std::size_t);
void __libc_free(void*);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace peak_malloc {

inline std::atomic<std::size_t> g_live{0};
inline std::atomic<std::size_t> g_peak{0};
// malloc's own header of a block.
inline constexpr std::size_t kChunkHeader = 8;

inline std::size_t size_of(void* p) { return p ? malloc_usable_size(p) + kChunkHeader : 0; }

inline void* note_alloc(void* p) {
  if (p == nullptr) return p;
  const std::size_t n = size_of(p);
  const std::size_t now = g_live.fetch_add(n, std::memory_order_relaxed) + n;
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

inline void note_free(void* p) { g_live.fetch_sub(size_of(p), std::memory_order_relaxed); }

// Heap bytes held above the level at construction, at their highest.
class Scope {
 public:
  Scope() : base_(g_live.load()) { g_peak.store(base_); }
  std::size_t peak() const {
    const std::size_t p = g_peak.load();
    return p > base_ ? p - base_ : 0;
  }

 private:
  std::size_t base_;
};

}  // namespace peak_malloc

extern "C" {
void* malloc(std::size_t n) { return peak_malloc::note_alloc(__libc_malloc(n)); }
void free(void* p) {
  peak_malloc::note_free(p);
  __libc_free(p);
}
void* calloc(std::size_t count, std::size_t n) { return peak_malloc::note_alloc(__libc_calloc(count, n)); }
void* realloc(void* p, std::size_t n) {
  const std::size_t before = peak_malloc::size_of(p);
  void* moved = __libc_realloc(p, n);
  if (moved == nullptr && n != 0) return nullptr;  // the old block is still held
  peak_malloc::g_live.fetch_sub(before, std::memory_order_relaxed);
  return peak_malloc::note_alloc(moved);
}
void* memalign(std::size_t align, std::size_t n) { return peak_malloc::note_alloc(__libc_memalign(align, n)); }
void* aligned_alloc(std::size_t align, std::size_t n) { return memalign(align, n); }
int posix_memalign(void** out, std::size_t align, std::size_t n) {
  if (align % sizeof(void*) != 0 || (align & (align - 1)) != 0) return EINVAL;
  void* p = memalign(align, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void* valloc(std::size_t n) { return memalign(4096, n); }
}
