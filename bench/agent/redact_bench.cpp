// Redaction of a large model reply (mostly ASCII, or Chinese), as a run
// record stores it, against the floor of one plain walk of the same text (a
// lower-cased copy), measured in the same run ("ratio" = redaction / floor,
// "goal" below). The reply is not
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

// Redaction of `text` against the floor, both in this run.
void measure(benchmark::State& state, const std::string& text) {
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

void BM_RedactLargeReply(benchmark::State& state) { measure(state, large_reply()); }
BENCHMARK(BM_RedactLargeReply)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A Chinese reply of the same size: every character past ASCII is looked at
// where it stands for white space, so the walk costs what an ASCII one does.
std::string large_cjk_reply() {
  const std::string lines[] = {
      "这是页面上关于部署的说明，按照作者的原话整理，以及由此得出的结论。\n",
      "密钥 sk-proj-密钥内容ABCDEFGHIJ0123　之后是全角空格，然后继续说明。\n",
      "接口地址 https://用户:口令@构建.示例.中国/接口?api_key=abc123&q=状态 用于检查。\n",
      "设置里写着 password=正确的马 和 \"api_key\": \"9f8e7d6c5b4a\"，令牌 ghp_abcdefghijklmnopqrstuvwxyz0123456789。\n",
      "这里没有秘密：只是一句关于词元数量：1200 和快捷键：Ctrl+空格 的话，还有天气。\n",
  };
  std::string text;
  text.reserve(kReplyBytes + 512);
  for (std::size_t i = 0; text.size() < kReplyBytes; ++i) text += lines[i % std::size(lines)];
  return text;
}

void BM_RedactLargeCjkReply(benchmark::State& state) { measure(state, large_cjk_reply()); }
BENCHMARK(BM_RedactLargeCjkReply)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
