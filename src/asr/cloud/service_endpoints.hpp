#pragma once
// Where the streaming speech services live. The defaults are the public
// services; a test points them at its loopback servers. Thread-safe.
#include <string>

namespace asr::cloud {

struct ServiceEndpoints {
  // Scheme and host of Volcengine's streaming speech websocket.
  std::string volcengine_ws_base = "wss://openspeech.bytedance.com";
  // Scheme and host of the DashScope websockets (Fun-ASR and Qwen realtime).
  std::string dashscope_ws_base = "wss://dashscope.aliyuncs.com";
  // Scheme and host of the DashScope HTTP API (hotword vocabularies).
  std::string dashscope_http_base = "https://dashscope.aliyuncs.com";
  // The maker's API of this edition (member speech tokens), no trailing slash.
  std::string member_api_base;

  static ServiceEndpoints defaults();
};

ServiceEndpoints service_endpoints();
// Returns the settings in force before.
ServiceEndpoints set_service_endpoints(ServiceEndpoints endpoints);

}  // namespace asr::cloud
