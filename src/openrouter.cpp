#include "openrouter.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "config/json_writer.hpp"
#include "config/text.hpp"

namespace text = config::text;

std::string normalize_openrouter_endpoint_base(std::string_view base) {
  std::string_view b = text::trim(base);
  while (b.ends_with('/')) b.remove_suffix(1);
  constexpr std::string_view kSuffix = "/chat/completions";
  if (b.ends_with(kSuffix)) b.remove_suffix(kSuffix.size());
  return std::string(b);
}

Result<std::string> normalize_openrouter_model_path(std::string_view model) {
  std::string_view m = text::trim(model);
  while (m.starts_with('/')) m.remove_prefix(1);
  while (m.ends_with('/')) m.remove_suffix(1);
  if (m.empty()) return fail("Enter an OpenRouter model ID first");
  for (char c : m) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '/' || c == ':' || c == '_';
    if (!ok) return fail("OpenRouter model ID contains unsupported characters");
  }
  // The id goes into the request path unescaped: a dot segment would move
  // the request to another resource of the service.
  std::string_view rest = m;
  while (true) {
    auto slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (segment == "." || segment == "..") return fail("OpenRouter model ID contains an invalid path segment");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return std::string(m);
}

std::optional<OpenRouterPercentileStats> parse_openrouter_percentile_stats(const nlohmann::json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  OpenRouterPercentileStats s;
  auto take = [&](const char* key, std::optional<double>& out) {
    if (!value->is_object()) return;
    auto it = value->find(key);
    if (it != value->end() && it->is_number()) out = it->get<double>();
  };
  take("p50", s.p50);
  take("p75", s.p75);
  take("p90", s.p90);
  take("p99", s.p99);
  if (!s.p50 && !s.p75 && !s.p90 && !s.p99) return std::nullopt;
  return s;
}

namespace {

void write_number(const std::optional<double>& v, std::string& out) {
  if (v && std::isfinite(*v)) {
    out += config::json::format_double(*v);
  } else {
    out += "null";
  }
}

void write_key(const char* key, std::string& out, bool first = false) {
  if (!first) out += ',';
  config::json::append_quoted(out, key);
  out += ':';
}

}  // namespace

void write_openrouter_percentile_stats(const OpenRouterPercentileStats& s, std::string& out) {
  out += '{';
  write_key("p50", out, true);
  write_number(s.p50, out);
  write_key("p75", out);
  write_number(s.p75, out);
  write_key("p90", out);
  write_number(s.p90, out);
  write_key("p99", out);
  write_number(s.p99, out);
  out += '}';
}

void write_openrouter_model_endpoint(const OpenRouterModelEndpoint& e, std::string& out) {
  out += '{';
  write_key("name", out, true);
  config::json::append_quoted(out, e.name);
  write_key("provider_name", out);
  config::json::append_quoted(out, e.provider_name);
  write_key("tag", out);
  config::json::append_quoted(out, e.tag);
  write_key("status", out);
  out += e.status ? std::to_string(*e.status) : std::string("null");
  write_key("supported_parameters", out);
  out += '[';
  for (std::size_t i = 0; i < e.supported_parameters.size(); ++i) {
    if (i > 0) out += ',';
    config::json::append_quoted(out, e.supported_parameters[i]);
  }
  out += ']';
  write_key("uptime_last_30m", out);
  write_number(e.uptime_last_30m, out);
  write_key("uptime_last_5m", out);
  write_number(e.uptime_last_5m, out);
  write_key("uptime_last_1d", out);
  write_number(e.uptime_last_1d, out);
  for (auto [key, stats] : {std::pair{"latency_last_30m", &e.latency_last_30m},
                            std::pair{"throughput_last_30m", &e.throughput_last_30m}}) {
    write_key(key, out);
    if (*stats) {
      write_openrouter_percentile_stats(**stats, out);
    } else {
      out += "null";
    }
  }
  out += '}';
}
