#pragma once
// Helpers for listing the upstream endpoints that serve an OpenRouter model.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "result.hpp"

struct OpenRouterPercentileStats {
  std::optional<double> p50;
  std::optional<double> p75;
  std::optional<double> p90;
  std::optional<double> p99;

  bool operator==(const OpenRouterPercentileStats&) const = default;
};

struct OpenRouterModelEndpoint {
  std::string name;
  std::string provider_name;
  std::string tag;
  std::optional<std::int64_t> status;
  std::vector<std::string> supported_parameters;
  std::optional<double> uptime_last_30m;
  std::optional<double> uptime_last_5m;
  std::optional<double> uptime_last_1d;
  std::optional<OpenRouterPercentileStats> latency_last_30m;
  std::optional<OpenRouterPercentileStats> throughput_last_30m;
};

// Trimmed, trailing slashes and one "/chat/completions" suffix removed.
std::string normalize_openrouter_endpoint_base(std::string_view base);
// The model id as it goes into the request path; refuses characters and
// "." or ".." segments that would change which path is requested.
Result<std::string> normalize_openrouter_model_path(std::string_view model);
std::optional<OpenRouterPercentileStats> parse_openrouter_percentile_stats(const nlohmann::json* value);

// Compact JSON, every key present.
void write_openrouter_percentile_stats(const OpenRouterPercentileStats& stats, std::string& out);
void write_openrouter_model_endpoint(const OpenRouterModelEndpoint& endpoint, std::string& out);
