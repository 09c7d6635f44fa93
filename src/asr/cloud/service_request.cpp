#include "asr/cloud/service_request.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "asr/recognition_session.hpp"
#include "base/json_input.hpp"
#include "net/http_errors.hpp"

namespace asr::cloud::service_request {

std::expected<net::HttpResponse, Failure> send(const net::Network& network, net::HttpRequest request,
                                               const Limits& limits) {
  bool head_arrived = false;
  bool error_status = false;
  net::HttpResponseHead error_head;
  auto told = std::move(request.on_head);
  request.on_head = [&](const net::HttpResponseHead& head) {
    head_arrived = true;
    error_status = !is_success(head.status);
    if (error_status) error_head = head;
    if (told) told(head);
  };
  request.follow_redirects = false;
  request.skip_error_body = limits.error_body_bytes == 0;
  // An error body is kept only up to its bound; the rest is not waited for.
  std::string body;
  if (limits.error_body_bytes > 0) {
    request.on_body = [&](std::string_view piece) {
      if (!error_status) {
        body.append(piece);
        return true;
      }
      body.append(piece.substr(0, limits.error_body_bytes - std::min(limits.error_body_bytes, body.size())));
      return body.size() < limits.error_body_bytes;
    };
  }
  request.head_timeout = limits.head;
  request.body_timeout = limits.body;
  request.timeout = limits.head + limits.body;
  auto response = network.client().send(request);
  if (response) {
    if (limits.error_body_bytes > 0) response->body = std::move(body);
    return std::move(*response);
  }
  // An error status whose body stalled is still that status.
  if (error_status && limits.error_body_bytes > 0 && response.error().is_timeout()) {
    return net::HttpResponse{error_head.status, error_head.reason, error_head.headers, std::move(body)};
  }
  Failure failure{Failure::Kind::Transport, response.error()};
  if (response.error().kind == net::HttpError::Kind::Cancelled) {
    failure.kind = Failure::Kind::Stopped;
  } else if (response.error().is_timeout()) {
    failure.kind = head_arrived ? Failure::Kind::BodyTimeout : Failure::Kind::HeadTimeout;
  }
  return std::unexpected(std::move(failure));
}

std::unexpected<SpeechFailure> failed(const Failure& failure, const FailureTexts& texts, std::string_view detail) {
  using Kind = SpeechFailure::Kind;
  switch (failure.kind) {
    case Failure::Kind::HeadTimeout: return speech_failed(Kind::TimedOut, simplified_error(texts.head_timeout, detail));
    case Failure::Kind::BodyTimeout: return speech_failed(Kind::TimedOut, simplified_error(texts.body_timeout, detail));
    case Failure::Kind::Stopped: return speech_failed(Kind::Provider, std::string(asr::kStoppedMessage));
    case Failure::Kind::Transport: break;
  }
  // The proxy on the way refused: the service itself was never asked.
  if (const auto refused = failure.error.proxy_refused) {
    return speech_failed(Kind::Network, net::proxy_refusal_text(*refused));
  }
  if (texts.transport) return speech_failed(Kind::Network, simplified_error(*texts.transport, failure.error.message));
  return speech_failed(Kind::Network, failure.error.message);
}

std::unexpected<SpeechFailure> status_failed(std::uint16_t status, std::unexpected<std::string> text) {
  constexpr std::uint16_t kTooManyRequests = 429;
  const auto kind = status == kTooManyRequests ? SpeechFailure::Kind::RateLimited : SpeechFailure::Kind::Provider;
  return std::unexpected(SpeechFailure{kind, status, {}, std::move(text.error())});
}

namespace {

// type/subtype, both non-empty, no white space or control characters.
bool usable_mime_type(std::string_view mime) {
  auto slash = mime.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == mime.size()) return false;
  return std::all_of(mime.begin(), mime.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b < 0x7F;
  });
}

}  // namespace

Result<std::vector<net::MultipartPart>> clip_form_parts(ClipForm form) {
  if (!usable_mime_type(form.mime_type)) return fail("invalid MIME type: " + std::string(form.mime_type));
  std::vector<net::MultipartPart> parts;
  parts.reserve(form.fields.size() + 1);
  parts.push_back({"file", std::move(form.audio), std::move(form.file_name), std::string(form.mime_type)});
  for (auto& [name, value] : form.fields) parts.push_back({std::move(name), std::move(value), {}, {}});
  return parts;
}

Result<std::string> transcript_text(const net::HttpResponse& response, const MessagePair& no_transcript) {
  auto body = json_body(response);
  if (!body) return fail(body.error());
  if (auto it = body->find("text"); it != body->end() && it->is_string()) return it->get<std::string>();
  return simplified_error_or(no_transcript);
}

Result<nlohmann::json> json_body(const net::HttpResponse& response) {
  auto value = json_input::parse(response.body, json_input::kServiceReply);
  if (!value) return fail("error decoding response body: " + value.error());
  return value;
}

}  // namespace asr::cloud::service_request
