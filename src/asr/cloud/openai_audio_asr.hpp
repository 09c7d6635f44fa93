#pragma once
// Speech services that recognise a whole clip through an OpenAI-style
// interface: Xiaomi MiMo and the user's own OpenAI-compatible services. A
// chat-completions endpoint gets one JSON request with the audio as message
// content; an address that names the transcription interface
// (".../audio/transcriptions") gets the clip as a multipart upload and answers
// with its "text". One request, one JSON answer, a time limit from the clip's
// length.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "asr/cloud/client_common.hpp"
#include "asr/cloud/service_endpoints.hpp"
#include "asr/cloud/service_request.hpp"
#include "asr/speech_failure.hpp"
#include "base/result.hpp"
#include "rt/clock.hpp"

namespace asr::cloud::openai_audio_asr {

// MiMo's bound on the base64 text of a clip (about 10 MiB per request).
inline constexpr std::uint64_t kMimoMaxBase64Bytes = 10'485'760;
// The label of a request for one of the user's own services (MiMo's is the
// catalogue's id of the service).
inline constexpr std::string_view kCustomProvider = "custom_asr";

// One request's parameters, borrowed from the caller for the call.
struct OpenAiAudioAsrClient {
  std::optional<std::uint64_t> max_base64_bytes;  // none: no bound
  std::string_view audio;                         // the clip as a file (the callers pass WAV)
  std::string_view mime_type;                     // written into the data URL
  std::string_view api_key;
  std::string_view base_url;
  std::string_view model;
  std::string_view language;
  std::string_view provider;  // MiMo's service id, kCustomProvider or another label
  bool use_bearer = true;     // false: the key goes in an "api-key" header
  std::stop_token stop;
  rt::Clock* clock = nullptr;  // of the time limits; the network's when null

  // The text of the first choice, or the transcription interface's "text",
  // as it is (possibly empty); a failure with the kind its answer (or its
  // absence) showed. No retry.
  SpeechResult<std::string> transcribe(const CloudServices& cloud) const;
};

// The request URL of `base_url`: an API base gets "/chat/completions"; an
// endpoint given whole (ending in it, or in "/audio/transcriptions") is used
// as it is, trailing slashes aside.
std::string build_chat_completions_url(std::string_view base_url);
// Whether a request URL is the transcription interface's own (its path ends
// in "/audio/transcriptions"), which takes a form upload.
bool names_transcription_interface(std::string_view url);
// The upload to that interface: the clip under a file name whose extension
// follows the MIME subtype (the interface tells the format by it), the model,
// the language where one is set (not "auto"), and a JSON answer.
service_request::ClipForm build_transcription_form(std::string_view audio, std::string_view mime_type,
                                                   std::string_view model, std::string_view language);
nlohmann::json build_openai_audio_asr_payload(std::string_view audio, std::string_view mime_type,
                                              std::string_view model, std::string_view language);
Result<std::string> parse_openai_audio_asr_response(const nlohmann::json& answer);
using asr::cloud::estimate_wav_or_pcm16_duration_secs;
// "zh", "en" or "auto".
std::string normalize_mimo_language(const std::optional<std::string>& language);
// The primary language code, or "auto".
std::string normalize_custom_openai_language(const std::optional<std::string>& language);

}  // namespace asr::cloud::openai_audio_asr
