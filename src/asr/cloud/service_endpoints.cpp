#include "asr/cloud/service_endpoints.hpp"

#include "base/edition.hpp"
#include "config/asr_config.hpp"

namespace asr::cloud {

ServiceEndpoints ServiceEndpoints::defaults() {
  ServiceEndpoints e;
  e.member_api_base = edition::kChinese ? "https://api.quenlark.com" : "https://api.plinva.com";
  e.soniox_realtime_ws = config::kSonioxRealtimeEndpoint;
  e.elevenlabs_realtime_ws = config::kElevenLabsRealtimeEndpoint;
  e.openai_realtime_ws = config::kOpenAiRealtimeEndpoint;
  e.stepfun_api_base = config::kStepFunApiBase;
  return e;
}

}  // namespace asr::cloud
