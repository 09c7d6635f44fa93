#include "agent/tools/http_request.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/tools/tool_host.hpp"
#include "agent/tools/tool_text.hpp"
#include "agent/tools/web_fetch.hpp"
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

}  // namespace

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
  std::string text = unicode_text::sanitize_utf8(response->body);
  if (response->truncated) {
    text = fmt::format("{}\n\n(Response truncated at {} bytes)", text, kMaxResponseBytes);
    result.truncated = true;
  } else if (content_type.find("json") != std::string::npos) {
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_discarded()) {
      try {
        text = parsed.dump(2);
      } catch (const nlohmann::json::exception&) {
      }
    }
  }
  auto status = response->status;
  result.output = fmt::format("HTTP {} {}\nStatus: {} {}\n\n{}", method, *url, status,
                              web_fetch::reason_phrase(status), text);
  result.preview = first_lines(result.output, 15);
  result.title = fmt::format("{} {} \u2192 {}", method, truncate_bytes(*url, 40), status);
  result.metadata = nlohmann::json{{"status", status}};
  return result;
}

}  // namespace agent::tools::http_request
