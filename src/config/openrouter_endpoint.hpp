#pragma once
// One endpoint of one OpenRouter model, built from OpenRouter's endpoint
// listing and handed to the front end (never stored). Its `tag` is what a
// route preference's `provider_tag` holds.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/record.hpp"

namespace config::ai_correction {

// Absent when none of the four is a number; non-finite values are written
// as null.
struct OpenRouterPercentileStats {
  std::optional<double> p50;
  std::optional<double> p75;
  std::optional<double> p90;
  std::optional<double> p99;

  bool operator==(const OpenRouterPercentileStats&) const = default;
};

// Every key is written; absent values as null.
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

  bool operator==(const OpenRouterModelEndpoint&) const = default;
};

// Builds the endpoint from one element of the listing's "/data/endpoints"
// array. An element without a tag that is a non-blank string gives nothing;
// values of other wrong types fall back as the fields document.
std::optional<OpenRouterModelEndpoint> openrouter_model_endpoint(const nlohmann::json& element);

const record::Record<OpenRouterPercentileStats>& describe(record::Tag<OpenRouterPercentileStats>);
const record::Record<OpenRouterModelEndpoint>& describe(record::Tag<OpenRouterModelEndpoint>);

}  // namespace config::ai_correction
