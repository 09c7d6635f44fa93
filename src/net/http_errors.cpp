#include "net/http_errors.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "base/json_input.hpp"
#include "base/localized.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "net/pattern.hpp"
#include "net/proxy.hpp"

using localized::format_localized;

namespace net {

using localized::has_cjk;

std::optional<std::string> extract_api_error_message(std::string_view body) {
  auto read = json_input::parse(body, json_input::kServiceReply);
  if (!read || !read->is_object()) return std::nullopt;
  const nlohmann::json& parsed = *read;
  const nlohmann::json* message = nullptr;
  if (auto it = parsed.find("message"); it != parsed.end()) {
    message = &*it;
  } else if (auto err = parsed.find("error"); err != parsed.end() && err->is_object()) {
    if (auto m = err->find("message"); m != err->end()) message = &*m;
  }
  if (message == nullptr || !message->is_string()) return std::nullopt;
  std::string text = message->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

std::string format_http_error(std::uint16_t status, std::string_view body) {
  if (auto message = extract_api_error_message(body)) {
    // A service's Chinese message is kept for a Chinese-edition user only.
    if (has_cjk(*message)) return edition::kChinese ? *message : "Request failed; please try again later";
    return *message;
  }
  switch (status) {
    case 401: return std::string(edition::text("鉴权失败，请检查 API Key", "Authentication failed; check your API key"));
    case 403:
      return std::string(edition::text(
          "模型服务拒绝访问，请检查 API Key、模型权限、服务开通情况或账户状态",
          "Model service access denied; check your API key, model permissions, service activation, or account status"));
    case 404: return std::string(edition::text("接口地址不存在，请检查配置", "Endpoint not found; check your configuration"));
    case 429: return std::string(edition::text("请求过于频繁，请稍后重试", "Too many requests; try again later"));
    default: break;
  }
  if (status >= 500 && status <= 599) return std::string(edition::text("服务器错误，请稍后重试", "Server error; try again later"));
  return format_localized("请求失败 ({})", "Request failed ({})", std::to_string(status));
}

std::string strip_url_from_error(std::string_view text) {
  static const net::Pattern kForUrl(R"(\s*for url \([^)]+\))");
  static const net::Pattern kUrl(R"(https?://\S+|wss?://\S+)");
  std::string out = kUrl.replace_all(kForUrl.replace_all(text, ""), "***");
  return mask_proxy_credentials(out);
}

std::string simplify_network_error(const HttpError& error) {
  if (error.is_timeout()) return std::string(edition::text("连接超时，请检查网络", "Connection timed out; check your network"));
  if (error.is_connect()) {
    return std::string(edition::text("无法连接服务器，请检查网络", "Unable to connect to the server; check your network"));
  }
  if (error.is_request()) return std::string(edition::text("网络请求失败", "Network request failed"));
  return std::string(edition::text("网络错误", "Network error"));
}

std::string proxy_refusal_text(std::uint16_t status) {
  constexpr std::uint16_t kProxyAuthenticationRequired = 407;
  if (status == kProxyAuthenticationRequired) {
    return format_localized("代理服务器要求身份验证（HTTP {}），请检查代理设置中的用户名和密码",
                            "The proxy asks for its user name and password (HTTP {}). Check them in your proxy settings",
                            std::to_string(status));
  }
  return format_localized("代理服务器拒绝了连接（HTTP {}），请检查代理设置",
                          "The proxy refused the connection (HTTP {}). Check your proxy settings", std::to_string(status));
}

std::string_view client_failure_prefix(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::Builder: return "builder error";
    case HttpError::Kind::Connect: return "error sending request: connect error";
    case HttpError::Kind::Timeout: return "error sending request: operation timed out";
    case HttpError::Kind::Request: return "error sending request";
    case HttpError::Kind::Body: return "error decoding response body";
    case HttpError::Kind::Cancelled: return "request cancelled";
    case HttpError::Kind::Redirect: return "error following redirect";
  }
  return "error sending request";
}

std::optional<std::string> describe_client_failure(std::string_view text) {
  using Kind = HttpError::Kind;
  const std::string_view trimmed = unicode_text::trim(text);
  // The longest prefix names the kind: a connect error also begins as a request error.
  std::optional<Kind> kind;
  std::size_t matched = 0;
  for (Kind k : {Kind::Builder, Kind::Connect, Kind::Timeout, Kind::Request, Kind::Body, Kind::Cancelled,
                 Kind::Redirect}) {
    const std::string_view prefix = client_failure_prefix(k);
    if (prefix.size() > matched && trimmed.starts_with(prefix) &&
        (trimmed.size() == prefix.size() || trimmed[prefix.size()] == ':')) {
      kind = k;
      matched = prefix.size();
    }
  }
  if (!kind) return std::nullopt;
  std::string sentence = simplify_network_error(HttpError{*kind, std::string(trimmed)});
  std::string_view detail = unicode_text::trim(trimmed.substr(matched));
  if (detail.starts_with(':')) detail = unicode_text::trim(detail.substr(1));
  if (edition::kChinese || detail.empty()) return sentence;
  return fmt::format("{} ({})", sentence, detail);
}

std::string status_line(std::uint16_t status) {
  static constexpr std::array<std::pair<std::uint16_t, std::string_view>, 40> kReasons{{
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {408, "Request Timeout"}, {409, "Conflict"},
      {410, "Gone"}, {411, "Length Required"}, {413, "Payload Too Large"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {422, "Unprocessable Entity"}, {425, "Too Early"},
      {429, "Too Many Requests"}, {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {511, "Network Authentication Required"},
  }};
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return fmt::format("{} {}", status, reason);
  }
  return std::to_string(status);
}

std::string strip_thinking_tags(std::string_view text) {
  static const net::Pattern kThinking(
      R"((?s)<think>.*?</think>|<thought>.*?</thought>|<thinking>.*?</thinking>|</?think_[a-zA-Z0-9_]+>)");
  return std::string(unicode_text::trim(kThinking.replace_all(text, "")));
}

nlohmann::json payload_shape(const nlohmann::json& body) {
  static constexpr std::array<std::string_view, 3> kStructureKeys{"model", "role", "type"};
  switch (body.type()) {
    case nlohmann::json::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      for (auto it = body.begin(); it != body.end(); ++it) {
        bool structural = it->is_string() && std::find(kStructureKeys.begin(), kStructureKeys.end(), it.key()) !=
                                                 kStructureKeys.end();
        out[it.key()] = structural ? *it : payload_shape(*it);
      }
      return out;
    }
    case nlohmann::json::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : body) out.push_back(payload_shape(item));
      return out;
    }
    case nlohmann::json::value_t::string:
      return fmt::format("<{} bytes>", body.get_ref<const std::string&>().size());
    default: return body;
  }
}

void log_request_payload(std::string_view provider_tag, const nlohmann::json& body) {
  if (!logging::enabled(logging::Level::Debug)) return;
  logging::debug("[AI][{}] Request payload:\n{}", provider_tag, payload_shape(body).dump(2));
}

}  // namespace net
