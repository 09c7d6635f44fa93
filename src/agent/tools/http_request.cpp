#include "agent/tools/http_request.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/approval.hpp"
#include "agent/tools/tool_host.hpp"
#include "agent/tools/tool_text.hpp"
#include "agent/tools/web_fetch.hpp"
#include "agent/url_provenance.hpp"
#include "base/json_input.hpp"
#include "base/unicode_text.hpp"
#include "rt/clock.hpp"

namespace agent::tools::http_request {
namespace {

using types::ToolParameterSchema;

std::string upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool visible_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return false;
  return true;
}

// The size of a string as the JSON writer quotes it.
std::size_t quoted_size(std::string_view text) {
  std::size_t size = 2;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      size += 2;
    } else {
      size += c < 0x20 ? 6 : 1;
    }
  }
  return size;
}

// The size of `value`'s pretty form (two spaces a level) at nesting `depth`,
// or more than `cap` once it is known to pass it. The value came through the
// bounded reader, so the walk goes at most 127 levels deep.
std::size_t pretty_size(const nlohmann::json& value, std::size_t depth, std::size_t cap) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::boolean:
      return 5;
    case nlohmann::json::value_t::string:
      return quoted_size(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return 20;
    case nlohmann::json::value_t::number_float:
      return 25;
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: {
      if (value.empty()) return 2;
      const std::size_t indent = 2 * (depth + 1);
      std::size_t size = 2 + 2 * depth + 1;
      for (auto it = value.begin(); it != value.end() && size <= cap; ++it) {
        size += indent + 2 + pretty_size(*it, depth + 1, cap - std::min(cap, size));
        if (value.is_object()) size += quoted_size(it.key()) + 2;
      }
      return size;
    }
    default:
      return cap + 1;
  }
}

}  // namespace

std::string response_text(std::string_view body, bool truncated, std::string_view content_type) {
  std::string text = unicode_text::sanitize_utf8(body);
  if (truncated) return fmt::format("{}\n\n(Response truncated at {} bytes)", text, kMaxResponseBytes);
  if (content_type.find("json") == std::string_view::npos) return text;
  auto parsed = json_input::parse(text, json_input::kServiceReply);
  if (!parsed || pretty_size(*parsed, 0, kMaxPrettyBytes) > kMaxPrettyBytes) return text;
  try {
    return parsed->dump(2);
  } catch (const nlohmann::json::exception&) {
    return text;
  }
}

types::ToolDefinition HttpRequestTool::definition() const {
  auto method = ToolParameterSchema::string_enum("HTTP method", {"GET", "POST", "PUT", "DELETE"});
  method.default_value = nlohmann::json("GET");
  ToolParameterSchema headers;
  headers.type = "object";
  headers.description = "Custom HTTP headers as key-value pairs (e.g. {\"Authorization\": \"Bearer ...\"})";
  return {"http_request",
          "Make an HTTP request to an external API. Supports GET/POST/PUT/DELETE with custom headers and body. JSON "
          "responses are automatically pretty-printed. HTTPS required (HTTP only for localhost). 30-second timeout.",
          parameters_schema({{"url", ToolParameterSchema::string("The URL to send the request to")},
                             {"method", std::move(method)},
                             {"headers", std::move(headers)},
                             {"body", ToolParameterSchema::string("Request body (for POST/PUT). JSON string recommended.")}},
                            {"url"})};
}

namespace {

// The request as it would go: the headers of the model's with string values,
// the body only where the method sends one; none when the tool's own checks
// refuse it anyway (it then runs to say so).
std::optional<approval::Request> request_of(const nlohmann::json& arguments) {
  auto url = string_argument(arguments, "url");
  if (!url || !url_utils::validate_url(*url)) return std::nullopt;
  approval::Request request;
  request.method = upper(string_argument(arguments, "method").value_or("GET"));
  if (request.method != "GET" && request.method != "POST" && request.method != "PUT" && request.method != "DELETE")
    return std::nullopt;
  request.url = *url;
  if (auto it = arguments.find("headers"); it != arguments.end() && it->is_object()) {
    for (const auto& [key, value] : it->items()) {
      if (value.is_string()) request.headers.emplace_back(key, value.get<std::string>());
    }
  }
  auto body = string_argument(arguments, "body");
  if (body && body->size() > kMaxRequestBodyBytes) return std::nullopt;
  if (body && (request.method == "POST" || request.method == "PUT")) request.body = std::move(*body);
  return request;
}

}  // namespace

std::optional<types::OutsideAction> HttpRequestTool::outside_action(const nlohmann::json& arguments,
                                                                    const types::ToolContext& context) const {
  auto request = request_of(arguments);
  if (!request) return std::nullopt;
  return approval::request_action(context, *request);
}

Result<types::ToolResult> HttpRequestTool::execute(nlohmann::json arguments, const types::ToolContext& context,
                                                   std::stop_token stop) const {
  auto url = string_argument(arguments, "url");
  if (!url) return std::unexpected(missing_parameter("url"));
  // Upper-cased by ASCII: the four methods are ASCII, anything else is refused anyway.
  auto method = upper(string_argument(arguments, "method").value_or("GET"));
  const nlohmann::json* headers = nullptr;
  if (auto it = arguments.find("headers"); it != arguments.end() && it->is_object()) headers = &*it;
  auto body = string_argument(arguments, "body");

  if (auto checked = url_utils::validate_url(*url); !checked) return std::unexpected(checked.error());
  // The address as it goes, and as the card showed it.
  *url = url_provenance::normal_or_same(*url);
  if (body && body->size() > kMaxRequestBodyBytes)
    return std::unexpected(
        fmt::format("Request body too large: {} bytes (max {} bytes)", body->size(), kMaxRequestBodyBytes));
  if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE")
    return std::unexpected(fmt::format("Unsupported HTTP method: {}", method));

  web_fetch::WebRequest request;
  request.method = method;
  request.url = *url;
  request.max_body_bytes = kMaxResponseBytes;
  request.clock = context.app.clock.get();
  request.stop = stop;
  request.context = &context;
  request.tool = name();
  bool has_content_type = false;
  if (headers) {
    for (const auto& [key, value] : headers->items()) {
      if (unicode_text::ascii_lower(key) == "content-type") has_content_type = true;
      if (value.is_string()) request.headers.push_back({key, value.get<std::string>()});
    }
  }
  bool sends_body = body && (method == "POST" || method == "PUT");
  if (sends_body) {
    if (!has_content_type) request.headers.push_back({"Content-Type", "application/json"});
    request.body = *body;
  }
  // An empty value keeps the client from adding a form content type of its own.
  bool content_type_sent = sends_body && (!has_content_type || [&] {
    for (const auto& h : request.headers)
      if (unicode_text::ascii_lower(h.name) == "content-type") return true;
    return false;
  }());
  if (method != "GET" && !content_type_sent) request.headers.push_back({"Content-Type", ""});

  const auto* host = context.app.tools.get();
  auto response = host && host->resolve_host ? web_fetch::fetch(request, {}, host->resolve_host)
                                             : web_fetch::fetch(request);
  if (!response) return std::unexpected(web_fetch::error_text(response.error(), "HTTP request failed: "));
  auto content_type = response->header("Content-Type").value_or("");
  if (!visible_ascii(content_type)) content_type.clear();

  types::ToolResult result;
  result.truncated = response->truncated;
  std::string text = response_text(response->body, response->truncated, content_type);
  auto status = response->status;
  result.output = fmt::format("HTTP {} {}\nStatus: {} {}\n\n{}", method, *url, status,
                              web_fetch::reason_phrase(status), text);
  result.preview = first_lines(result.output, 15);
  result.title = fmt::format("{} {} \u2192 {}", method, truncate_bytes(*url, 40), status);
  result.metadata = nlohmann::json{{"status", status}};
  return result;
}

}  // namespace agent::tools::http_request
