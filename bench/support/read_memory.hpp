#pragma once
// Registers, for one reader of outside input, one benchmark per input shape
// that reports the reader's peak heap as a multiple of its input
// ("heap_x_input"). Include in exactly one source file of a benchmark
// executable (it brings peak_heap.hpp).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <string>

#include "support/json_shapes.hpp"
#include "support/peak_heap.hpp"

namespace read_memory {

// A little below 1 MiB, so that the reader's envelope stays within the
// smallest size cap (a single-instance request).
inline constexpr std::size_t kInputBytes = (1 << 20) - 1024;

// `make` builds the reader's input of about kInputBytes in a shape (usually
// json_shapes::make in the reader's envelope); `read` reads it.
template <class Read>
void register_reader(const std::string& reader, std::initializer_list<json_shapes::Shape> shapes,
                     std::function<std::string(json_shapes::Shape)> make, Read read) {
  for (auto shape : shapes) {
    auto input = std::make_shared<std::string>(make(shape));
    benchmark::RegisterBenchmark(
        (reader + "/" + std::string(json_shapes::name(shape))).c_str(),
        [input, read](benchmark::State& state) {
          std::size_t peak = 0;
          for (auto _ : state) {
            peak_heap::Scope scope;
            benchmark::DoNotOptimize(read(*input));
            peak = std::max(peak, scope.peak());
          }
          state.counters["heap_x_input"] = static_cast<double>(peak) / static_cast<double>(input->size());
          state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input->size()));
        })
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace read_memory
