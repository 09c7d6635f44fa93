#include "ai/providers/quenlark.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "ai/providers/cycle.hpp"
#include "base/digest.hpp"
#include "base/json_input.hpp"
#include "base/edition.hpp"
#include "base/random_id.hpp"
#include "base/unicode_text.hpp"

#ifndef PLINVA_QUENLARK_SIGNING_KEY
#define PLINVA_QUENLARK_SIGNING_KEY ""
#endif

namespace ai::providers::quenlark {

namespace {

constexpr std::size_t kSigningKeyBytes = 32;

std::optional<std::string> from_hex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// Decoded when a request is signed, never kept.
Result<std::string> build_signing_key() {
  auto key = from_hex(PLINVA_QUENLARK_SIGNING_KEY);
  if (!key || key->size() != kSigningKeyBytes) {
    return fail("This build has no request signing key for the Quenlark API");
  }
  return std::move(*key);
}

}  // namespace

std::string QuenlarkProvider::generate_nonce() {
  std::string id = random_id::uuid_v4();
  std::erase(id, '-');
  return id;
}

Result<std::string> QuenlarkProvider::generate_signature(std::string_view method, std::string_view path,
                                                         std::string_view api_key, std::string_view timestamp,
                                                         std::string_view nonce, std::string_view body) {
  auto key = build_signing_key();
  if (!key) return fail(key.error());
  auto signature = sign_request(*key, method, path, api_key, timestamp, nonce, body);
  std::fill(key->begin(), key->end(), '\0');
  return signature;
}

std::string canonical_request_text(std::string_view method, std::string_view path, std::string_view api_key,
                                   std::string_view timestamp, std::string_view nonce, std::string_view body) {
  std::string out(method);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c; });
  for (std::string_view part : {path, api_key, timestamp, nonce, body}) {
    out += '\n';
    out += part;
  }
  return out;
}

Result<std::string> sign_request(std::string_view key, std::string_view method, std::string_view path,
                                 std::string_view api_key, std::string_view timestamp, std::string_view nonce,
                                 std::string_view body) {
  auto mac = digest::hmac_sha256_hex(key, canonical_request_text(method, path, api_key, timestamp, nonce, body));
  if (!mac) return fail("Failed to set up the request signer");
  return std::move(*mac);
}

using nlohmann::json;

json text_correction_tool() {
  auto text_property = [](std::string_view description) {
    return json{{"description", description}, {"type", "string"}};
  };
  return {{"function",
           {{"description", "返回纠正后的文本和错误列表"},
            {"name", kTextCorrectionToolName},
            {"parameters",
             {{"properties",
               {{"corrected_text", text_property("纠正后的完整文本")},
                {"errors",
                 {{"description", "错误列表"},
                  {"items",
                   {{"properties",
                     {{"corrected", text_property("纠正后的文本")},
                      {"original", text_property("原错误文本")},
                      {"reason", text_property("错误原因")}}},
                    {"type", "object"}}},
                  {"type", "array"}}}}},
              {"required", json::array({"corrected_text", "errors"})},
              {"type", "object"}}}}},
          {"type", "function"}};
}

json build_payload(const corrector::CorrectionRequest& r) {
  json body = {{"max_output_tokens", r.max_tokens},
               {"messages", chat_messages(r.system_prompt, r.text, false)},
               {"temperature", static_cast<double>(r.temperature)}};
  if (r.use_function_call) {
    body["tool_choice"] = {{"function", {{"name", kTextCorrectionToolName}}}, {"type", "function"}};
    body["tools"] = json::array({text_correction_tool()});
  }
  return body;
}

Result<net::HttpHeaders> signed_headers(std::string_view api_key, std::string_view body, Signer signer) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string timestamp = std::to_string(seconds);
  const std::string nonce = QuenlarkProvider::generate_nonce();
  auto signature = signer("POST", kSignedPath, api_key, timestamp, nonce, body);
  if (!signature) return fail(signature.error());
  return net::HttpHeaders{{"Authorization", fmt::format("Bearer {}", api_key), true},
                                 {"X-Timestamp", timestamp},
                                 {"X-Nonce", nonce},
                                 {"X-Signature", std::move(*signature)}};
}

Result<net::HttpHeaders> request_headers(const corrector::CorrectorConfig& settings, std::string_view body) {
  return signed_headers(settings.api_key.value_or(""), body, &QuenlarkProvider::generate_signature);
}

std::optional<corrector::CorrectionError> check_service_code(const json& answer) {
  const json* code = member(answer, "code");
  std::optional<std::int64_t> value = code ? signed_integer(*code) : std::nullopt;
  if (!value || *value == 0) return std::nullopt;
  if (*value == kInvalidKeyCode) {
    return corrector::correction_error(corrector::FailureKind::Auth, std::string(edition::text("API Key 无效", "Invalid API key")))
        .error();
  }
  if (const json* message = member(answer, "message"); message != nullptr && message->is_string()) {
    return corrector::correction_error(message->get<std::string>()).error();
  }
  return corrector::correction_error("Unknown error").error();
}

namespace {

// The trimmed "corrected_text" of a `text_correction` call whose arguments
// are JSON text; nothing for any other call.
std::optional<std::string> corrected_text(const json& call) {
  const json* function = member(call, "function");
  if (function == nullptr || !text_is(member(*function, "name"), kTextCorrectionToolName)) return std::nullopt;
  const json* arguments = member(*function, "arguments");
  if (arguments == nullptr || !arguments->is_string()) return std::nullopt;
  auto parsed = json_input::parse(arguments->get_ref<const std::string&>(), json_input::kServiceReply);
  if (!parsed) return std::nullopt;
  const json* corrected = member(*parsed, "corrected_text");
  if (corrected == nullptr || !corrected->is_string()) return std::nullopt;
  std::string_view text = unicode_text::trim(corrected->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

}  // namespace

net::ExtractedResponse extract_text(const json& answer, bool use_function_call) {
  const json* data = member(answer, "data");
  const json& root = data ? *data : answer;
  const json* choices = member(root, "choices");
  if (use_function_call && choices != nullptr && choices->is_array() && !choices->empty()) {
    const json* message = member(choices->front(), "message");
    const json* calls = message ? member(*message, "tool_calls") : nullptr;
    if (calls != nullptr && calls->is_array()) {
      for (const json& call : *calls) {
        if (auto text = corrected_text(call)) {
          net::ExtractedResponse out;
          out.text = std::move(text);
          return out;
        }
      }
    }
  }
  return net::extract_text_from_response(root);
}

}  // namespace ai::providers::quenlark
