// Redaction of a large model reply, as a run record stores it, against the
// floor of one plain walk of the same text (a lower-cased copy), measured in
// the same run ("ratio" = redaction / floor, "goal" below). The reply is not
// JSON and holds keys, headers, logins, addresses and inline pictures on
// many of its lines, so every pass of the redaction has matches to mask.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "agent/run_persist.hpp"

namespace {

constexpr std::size_t kReplyBytes = 32u << 20;

std::string large_reply() {
  const std::string lines[] = {
      "Here is what the page said about the deployment, in the words of its authors, and what follows from it.\n",
      "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9P\n",
      "Run curl -u deploy:hunter2 https://alice:pw@build.example.org/api?api_key=abc123&q=status to check.\n",
      "X-Custom-Key: 0123456789abcdef and a key sk-proj-ABCDEFGHIJKLMNOP0123 beside SG.abcdefghijklmnop.qrstuvwxyzABCDEF\n",
      "The chart: data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk and more text.\n",
      "password=correct-horse and \"api_key\": \"9f8e7d6c5b4a\" in the settings, ghp_abcdefghijklmnopqrstuvwxyz0123456789.\n",
      "Nothing secret here: just a sentence about tokens: 1200 and a hotkey: Ctrl+Space, and the weather.\n",
  };
  std::string text;
  text.reserve(kReplyBytes + 256);
  for (std::size_t i = 0; text.size() < kReplyBytes; ++i) text += lines[i % std::size(lines)];
  return text;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_RedactLargeReply(benchmark::State& state) {
  const std::string text = large_reply();
  double redact_ms = 0, floor_ms = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::string lowered(text.size(), '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      lowered[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    benchmark::DoNotOptimize(lowered);
    floor_ms += ms_since(start);
    start = std::chrono::steady_clock::now();
    std::string redacted = agent::run_persist::redact_sensitive_text(text);
    benchmark::DoNotOptimize(redacted);
    redact_ms += ms_since(start);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["redact_ms"] = redact_ms / n;
  state.counters["floor_ms"] = floor_ms / n;
  state.counters["reply_mb"] = static_cast<double>(text.size()) / 1e6;
  state.counters["ratio"] = redact_ms / floor_ms;
  state.counters["goal"] = 40;
}
BENCHMARK(BM_RedactLargeReply)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
