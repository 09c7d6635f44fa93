// The readers of service replies on arbitrary text: the cloud speech
// services' messages and JSON bodies, the language-model answers and the
// error bodies of any service. None may crash, whatever arrives, and what
// they give (texts that end up in stored records) is written as valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "asr/cloud/aliyun_fun_asr_flash.hpp"
#include "asr/cloud/elevenlabs_asr.hpp"
#include "asr/cloud/openai_audio_asr.hpp"
#include "asr/cloud/openai_realtime_asr.hpp"
#include "asr/cloud/service_request.hpp"
#include "asr/cloud/soniox_asr.hpp"
#include "base/unicode_text.hpp"
#include "config/json_writer.hpp"
#include "harness.hpp"
#include "net/http_client.hpp"
#include "net/http_errors.hpp"
#include "net/model_response.hpp"

namespace cloud = asr::cloud;

namespace {

// As a stored record would hold it.
void expect_stored_text_valid(std::string_view text) {
  std::string out;
  config::json::append_quoted(out, text);
  fuzz::expect(unicode_text::is_valid_utf8(out), "a reply's text written as invalid UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto response = cloud::soniox_asr::SonioxResponse::parse(text)) {
    cloud::soniox_asr::SonioxTranscript transcript;
    (void)cloud::soniox_asr::response_to_event(transcript, *response);
  }
  if (auto event = cloud::elevenlabs_asr::parse_server_event(text)) {
    cloud::elevenlabs_asr::ElevenLabsTranscript transcript;
    (void)cloud::elevenlabs_asr::handle_server_event(transcript, *event);
  }
  if (auto event = cloud::openai_realtime_asr::parse_server_event(text)) {
    cloud::openai_realtime_asr::OpenAiRealtimeTranscript transcript;
    (void)cloud::openai_realtime_asr::handle_server_event(transcript, *event);
  }

  net::HttpResponse reply;
  reply.status = 200;
  reply.body = std::string(text);
  if (auto body = cloud::service_request::json_body(reply)) {
    if (auto parsed = cloud::openai_audio_asr::parse_openai_audio_asr_response(*body); !parsed) {
      expect_stored_text_valid(parsed.error());
    }
    (void)cloud::aliyun_fun_asr_flash::parse_fun_asr_flash_response(*body);
    auto extracted = net::extract_text_from_response(*body);
    (void)net::content_filter_detail(extracted);
    (void)net::extract_usage_from_response(*body);
  } else {
    expect_stored_text_valid(body.error());
  }
  (void)net::extract_api_error_message(text);
  expect_stored_text_valid(net::format_http_error(400, text));
  return 0;
}
