#include "config/openrouter_endpoint.hpp"

#include <limits>
#include <string_view>

#include <nlohmann/json.hpp>

namespace config::ai_correction {

namespace {

std::string trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kSpace);
  return std::string(s.substr(first, last - first + 1));
}

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<double> number(const nlohmann::json* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::string text_or(const nlohmann::json& element, const char* key, const std::string& fallback) {
  const nlohmann::json* v = member(element, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : fallback;
}

std::optional<OpenRouterPercentileStats> stats(const nlohmann::json& element, const char* key) {
  const nlohmann::json* v = member(element, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  OpenRouterPercentileStats s{number(member(*v, "p50")), number(member(*v, "p75")),
                              number(member(*v, "p90")), number(member(*v, "p99"))};
  if (!s.p50 && !s.p75 && !s.p90 && !s.p99) return std::nullopt;
  return s;
}

}  // namespace

std::optional<OpenRouterModelEndpoint> openrouter_model_endpoint(const nlohmann::json& element) {
  const nlohmann::json* tag_value = member(element, "tag");
  if (tag_value == nullptr || !tag_value->is_string()) return std::nullopt;
  std::string tag = trimmed(tag_value->get_ref<const std::string&>());
  if (tag.empty()) return std::nullopt;

  OpenRouterModelEndpoint e;
  e.name = text_or(element, "name", tag);
  e.provider_name = text_or(element, "provider_name", tag);
  e.tag = tag;
  if (const nlohmann::json* status = member(element, "status")) {
    if (status->is_number_integer() &&
        (!status->is_number_unsigned() ||
         status->get<std::uint64_t>() <=
             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
      e.status = status->get<std::int64_t>();
    }
  }
  if (const nlohmann::json* params = member(element, "supported_parameters");
      params != nullptr && params->is_array()) {
    for (const auto& p : *params) {
      if (p.is_string()) e.supported_parameters.push_back(p.get<std::string>());
    }
  }
  e.uptime_last_30m = number(member(element, "uptime_last_30m"));
  e.uptime_last_5m = number(member(element, "uptime_last_5m"));
  e.uptime_last_1d = number(member(element, "uptime_last_1d"));
  e.latency_last_30m = stats(element, "latency_last_30m");
  e.throughput_last_30m = stats(element, "throughput_last_30m");
  return e;
}

const record::Record<OpenRouterPercentileStats>& describe(record::Tag<OpenRouterPercentileStats>) {
  using S = OpenRouterPercentileStats;
  return record::described<S>("OpenRouterPercentileStats", [](auto& r) {
    r.field("p50", &S::p50);
    r.field("p75", &S::p75);
    r.field("p90", &S::p90);
    r.field("p99", &S::p99);
    r.whole_default();
  });
}

const record::Record<OpenRouterModelEndpoint>& describe(record::Tag<OpenRouterModelEndpoint>) {
  using S = OpenRouterModelEndpoint;
  return record::described<S>("OpenRouterModelEndpoint", [](auto& r) {
    r.field("name", &S::name);
    r.field("provider_name", &S::provider_name);
    r.field("tag", &S::tag);
    r.field("status", &S::status);
    r.field("supported_parameters", &S::supported_parameters);
    r.field("uptime_last_30m", &S::uptime_last_30m);
    r.field("uptime_last_5m", &S::uptime_last_5m);
    r.field("uptime_last_1d", &S::uptime_last_1d);
    r.field("latency_last_30m", &S::latency_last_30m);
    r.field("throughput_last_30m", &S::throughput_last_30m);
  });
}

}  // namespace config::ai_correction
