#pragma once
// The chat's estimate of what a model call cost, from a built-in price table
// (money per million tokens); providers and models outside it get none.
#include <cstdint>
#include <optional>
#include <string_view>

namespace chat::pricing {

std::optional<double> estimate_cost(std::string_view provider, std::string_view model, std::uint64_t input,
                                    std::uint64_t output, std::optional<std::uint64_t> cache_read,
                                    std::optional<std::uint64_t> cache_write);

}  // namespace chat::pricing
