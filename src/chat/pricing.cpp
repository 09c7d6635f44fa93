#include "chat/pricing.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string>

#include "base/unicode_text.hpp"
#include "config/llm_catalog.hpp"

namespace chat::pricing {

namespace {

struct Prices {
  double input, output, cache_write, cache_read;
};

// One model test of a family: the first whose needles occur in the model
// name wins; no needles matches any model; no prices means no estimate.
struct ModelRow {
  std::array<std::string_view, 2> needles;
  std::optional<Prices> prices;
};

constexpr ModelRow kClaude[] = {
    {{"opus", {}}, Prices{15, 75, 18.75, 1.5}},
    {{"haiku", {}}, Prices{0.8, 4, 1, 0.08}},
    {{}, Prices{3, 15, 3.75, 0.3}},
};
constexpr ModelRow kOpenAi[] = {
    {{"gpt-4o-mini", "4o-mini"}, Prices{0.15, 0.6, 0.15, 0.075}},
    {{"gpt-4o", "4o"}, Prices{2.5, 10, 2.5, 1.25}},
    {{"o1", "o3"}, Prices{15, 60, 15, 7.5}},
    {{}, std::nullopt},
};
constexpr ModelRow kGemini[] = {
    {{"flash", {}}, Prices{0.075, 0.3, 0.075, 0.01875}},
    {{"pro", {}}, Prices{1.25, 5, 1.25, 0.3125}},
    {{}, std::nullopt},
};
constexpr ModelRow kDoubao[] = {{{}, Prices{0.3, 1.2, 0.3, 0.03}}};
constexpr ModelRow kQwen[] = {{{}, Prices{0.4, 1.6, 0.4, 0.04}}};

struct Family {
  // Anthropic counts cached tokens apart from the input; the other services
  // count them inside it, so there they are taken out before the input price.
  bool input_includes_cache;
  std::span<const ModelRow> models;
};

// The price row a provider's catalogue row names.
std::optional<Family> family_of(std::string_view provider) {
  using config::llm_catalog::Price;
  switch (config::llm_catalog::price_of(provider)) {
    case Price::Claude: return Family{false, kClaude};
    case Price::OpenAi: return Family{true, kOpenAi};
    case Price::Gemini: return Family{true, kGemini};
    case Price::Doubao: return Family{true, kDoubao};
    case Price::Qwen: return Family{true, kQwen};
    case Price::None: break;
  }
  return std::nullopt;
}

std::string normalise(std::string_view text) {
  std::string out(unicode_text::trim(text));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool matches(const ModelRow& row, const std::string& model) {
  bool any = false;
  for (auto needle : row.needles) {
    if (needle.empty()) continue;
    any = true;
    if (model.find(needle) != std::string::npos) return true;
  }
  return !any;
}

double per_million(std::uint64_t count, double price) { return static_cast<double>(count) / 1'000'000.0 * price; }

}  // namespace

std::optional<double> estimate_cost(std::string_view provider, std::string_view model, std::uint64_t input,
                                    std::uint64_t output, std::optional<std::uint64_t> cache_read,
                                    std::optional<std::uint64_t> cache_write) {
  const std::optional<Family> family = family_of(provider);
  if (!family) return std::nullopt;
  const std::string name = normalise(model);
  const ModelRow* row = nullptr;
  for (const auto& r : family->models) {
    if (matches(r, name)) {
      row = &r;
      break;
    }
  }
  if (row == nullptr || !row->prices) return std::nullopt;
  const Prices& p = *row->prices;
  std::uint64_t uncached = input;
  if (family->input_includes_cache) {
    const std::uint64_t cached = std::min(input, cache_read.value_or(0));
    uncached = input - cached;
    uncached -= std::min(uncached, cache_write.value_or(0));
  }
  double cost = 0;
  cost += per_million(uncached, p.input);
  cost += per_million(output, p.output);
  if (cache_read) cost += per_million(*cache_read, p.cache_read);
  if (cache_write) cost += per_million(*cache_write, p.cache_write);
  return cost;
}

}  // namespace chat::pricing
