// GCC's coverage for libFuzzer. GCC instruments code with calls to
// __sanitizer_cov_trace_pc (one per basic block) and to the comparison hooks
// (trace-cmp), which libFuzzer takes as they are; libFuzzer itself only
// counts edges in "8-bit counters" that Clang's instrumentation provides.
// This file supplies them: every call hashes its caller's address with the
// previous one into a table of counters, so that libFuzzer sees edges.
// Built without coverage instrumentation (it would call itself).
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);
extern "C" void __sanitizer_cov_pcs_init(const std::uintptr_t* begin, const std::uintptr_t* end);

namespace {

constexpr std::size_t kSlots = std::size_t{1} << 18;

alignas(64) std::uint8_t g_counters[kSlots];
// libFuzzer wants one (pc, flags) pair per counter; the slots stand in for pcs.
std::uintptr_t g_pcs[2 * kSlots];
thread_local std::uintptr_t g_previous = 0;

struct Register {
  Register() {
    for (std::size_t i = 0; i < kSlots; ++i) {
      g_pcs[2 * i] = i + 1;
      g_pcs[2 * i + 1] = 0;
    }
    __sanitizer_cov_8bit_counters_init(g_counters, g_counters + kSlots);
    __sanitizer_cov_pcs_init(g_pcs, g_pcs + 2 * kSlots);
  }
};
// Before any instrumented constructor runs.
Register g_register __attribute__((init_priority(101)));

}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  std::uintptr_t here = (pc ^ (pc >> 15)) & (kSlots - 1);
  ++g_counters[here ^ g_previous];
  g_previous = here >> 1;
}

// GCC also reports floating-point comparisons, which libFuzzer does not take.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
