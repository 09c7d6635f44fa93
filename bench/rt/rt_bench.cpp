#include <benchmark/benchmark.h>

#include <thread>

#include "rt/channel.hpp"

static void ChannelHandOff(benchmark::State& state) {
  rt::Channel<int> ch(1024);
  std::jthread consumer([&] {
    while (ch.recv()) {}
  });
  for (auto _ : state) (void)ch.send(1);
  ch.close();
}
BENCHMARK(ChannelHandOff);
