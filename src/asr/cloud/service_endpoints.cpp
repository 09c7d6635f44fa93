#include "asr/cloud/service_endpoints.hpp"

#include <mutex>
#include <utility>

#include "base/edition.hpp"
#include "config/asr_config.hpp"

namespace asr::cloud {

namespace {
std::mutex g_mutex;
ServiceEndpoints& slot() {
  static ServiceEndpoints endpoints = ServiceEndpoints::defaults();
  return endpoints;
}
}  // namespace

ServiceEndpoints ServiceEndpoints::defaults() {
  ServiceEndpoints e;
  e.member_api_base = edition::kChinese ? "https://api.quenlark.com" : "https://api.plinva.com";
  e.soniox_realtime_ws = config::kSonioxRealtimeEndpoint;
  e.elevenlabs_realtime_ws = config::kElevenLabsRealtimeEndpoint;
  e.openai_realtime_ws = config::kOpenAiRealtimeEndpoint;
  e.stepfun_api_base = config::kStepFunApiBase;
  return e;
}

ServiceEndpoints service_endpoints() {
  std::lock_guard lock(g_mutex);
  return slot();
}

ServiceEndpoints set_service_endpoints(ServiceEndpoints endpoints) {
  std::lock_guard lock(g_mutex);
  return std::exchange(slot(), std::move(endpoints));
}

}  // namespace asr::cloud
