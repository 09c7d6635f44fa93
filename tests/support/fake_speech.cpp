#include "support/fake_speech.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

namespace test_support {

FakeSpeechService::FakeSpeechService(std::vector<std::string> transcripts) {
  if (transcripts.empty()) transcripts.emplace_back();
  auto sessions = std::make_shared<std::atomic<std::size_t>>(0);
  server_.set_script([transcripts = std::move(transcripts), sessions](WsSession& s) {
    const std::size_t n = sessions->fetch_add(1);
    const std::string& transcript = transcripts[std::min(n, transcripts.size() - 1)];
    const std::string final_tokens =
        nlohmann::json{{"tokens", {{{"text", transcript}, {"is_final", true}}, {{"text", "<fin>"}, {"is_final", true}}}}}
            .dump();
    while (auto frame = s.receive()) {
      if (frame->opcode == WsFrame::Close) {
        s.send_close(1000);
        return;
      }
      if (frame->opcode == WsFrame::Text && frame->payload.find("\"finalize\"") != std::string::npos) {
        s.send_text(final_tokens);
      }
    }
  });
}

void FakeSpeechService::configure(nlohmann::json& config) const {
  config["asr"]["provider"] = "soniox";
  config["asr"]["soniox"] = {{"enabled", true},
                             {"api_key", "test-key"},
                             {"endpoint", server_.url("/transcribe-websocket")},
                             {"model", "stt-rt-v5"}};
}

}  // namespace test_support
