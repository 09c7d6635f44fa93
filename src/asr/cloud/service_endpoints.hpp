#pragma once
// Where the cloud speech services live, and what a call to one takes of the
// program: the network it goes through and those addresses. The defaults are
// the public services; a test points them at its loopback servers.
#include <memory>
#include <string>

namespace net {
class Network;
}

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
  // The addresses used when the user configured none (the config's built-in
  // endpoints); the Fun-ASR Flash request always goes to DashScope's HTTP API.
  std::string soniox_realtime_ws;      // wss://stt-rt.soniox.com/transcribe-websocket
  std::string elevenlabs_realtime_ws;  // wss://api.elevenlabs.io/v1/speech-to-text/realtime
  std::string elevenlabs_http = "https://api.elevenlabs.io/v1/speech-to-text";
  std::string openai_realtime_ws;      // wss://api.openai.com/v1/realtime
  std::string stepfun_api_base;        // https://api.stepfun.com/v1

  static ServiceEndpoints defaults();
};

// What every call to a cloud speech service takes: the program's network
// (its proxy mode, clients, trusted roots and the clock of every limit) and
// where the services live. The program builds one; a test builds one on its
// own network and loopback addresses. Plain data, read only.
struct CloudServices {
  std::shared_ptr<net::Network> network;
  ServiceEndpoints endpoints = ServiceEndpoints::defaults();
};

}  // namespace asr::cloud
