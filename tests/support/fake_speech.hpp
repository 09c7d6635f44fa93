#pragma once
// A streaming speech service on loopback, in Soniox's protocol, that hears in
// whatever audio it is sent the next of its transcripts (the last one again
// once they are used up), and the program's settings that point at it.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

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

}  // namespace test_support
