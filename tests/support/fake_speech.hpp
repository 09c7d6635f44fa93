#pragma once
// Speech services on loopback that hear in whatever audio they are sent the
// next of their transcripts (the last one again once they are used up), and
// the program's settings that point at them: a streaming one in Soniox's
// protocol, and the transcription interface of an OpenAI-style API, which
// takes a finished clip as a multipart upload.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_server.hpp"
#include "support/ws_server.hpp"

namespace test_support {

class FakeSpeechService {
 public:
  explicit FakeSpeechService(std::vector<std::string> transcripts);
  // The configuration's speech settings for this service.
  void configure(nlohmann::json& config) const;
  WsServer& server() { return server_; }
  const WsServer& server() const { return server_; }

 private:
  WsServer server_;
};

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::string data;
};
// The parts of a request's multipart/form-data body, in order; none when the
// request is not one or its body does not parse.
std::vector<FormPart> form_parts(const RecordedRequest& request);
// The first part called `name`, or null.
const FormPart* find_part(const std::vector<FormPart>& parts, std::string_view name);

// POST kPath with the clip as the part "file" and a "model": answers
// {"text": <next transcript>}; anything else gets 400 with an OpenAI-style
// error, so that a request the interface does not take fails as it would.
class FakeTranscriptionService {
 public:
  static constexpr std::string_view kPath = "/v1/audio/transcriptions";
  static constexpr std::string_view kProviderId = "custom_asr_provider_office1";
  static constexpr std::string_view kModel = "office-asr";

  explicit FakeTranscriptionService(std::vector<std::string> transcripts);
  // The whole address of the interface.
  std::string endpoint() const { return server_.base_url() + std::string(kPath); }
  // The configuration's speech settings: a custom service at `endpoint()`,
  // selected, with kModel.
  void configure(nlohmann::json& config) const;
  // The parts of each upload received, in order.
  std::vector<std::vector<FormPart>> uploads() const;
  HttpServer& server() { return server_; }

 private:
  HttpServer server_;
};

}  // namespace test_support
