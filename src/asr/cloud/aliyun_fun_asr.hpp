#pragma once
// Aliyun DashScope's Fun-ASR realtime models over the duplex task protocol:
// a run-task message opens the task, binary frames carry the audio, a
// finish-task message ends it, and the server answers with JSON events. A
// session may bias recognition with a temporary hotword vocabulary that it
// creates before it connects and deletes when it closes.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "asr/cloud/service_endpoints.hpp"
#include "asr/recognition_session.hpp"
#include "base/result.hpp"
#include "net/ws_proxy.hpp"
#include "rt/clock.hpp"

namespace asr::cloud::aliyun_fun_asr {

// --- Protocol ---

inline constexpr std::string_view kDefaultModel = "fun-asr-realtime";

// The trimmed model, "fun-asr-realtime" when blank.
std::string normalize_fun_asr_realtime_model(std::string_view model);
// The duplex inference endpoint for a blank endpoint and for the DashScope
// realtime endpoint (trailing slashes aside); any other text as typed.
std::string normalize_fun_asr_endpoint(const ServiceEndpoints& endpoints, std::string_view endpoint);
// The DashScope websocket endpoints of the configured DashScope host.
std::string dashscope_inference_endpoint(const ServiceEndpoints& endpoints);
std::string dashscope_realtime_endpoint(const ServiceEndpoints& endpoints);

// The run-task and finish-task messages (JSON text, keys sorted).
std::string build_run_task_payload(std::string_view task_id, std::string_view model,
                                   const std::optional<std::string>& vocabulary_id);
std::string build_finish_task_payload(std::string_view task_id);

struct FunAsrServerHeader {
  std::string event;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
};
struct FunAsrSentence {
  std::optional<std::string> text;
  std::optional<bool> sentence_end;
};
struct FunAsrOutput {
  std::optional<FunAsrSentence> sentence;
};
struct FunAsrServerPayload {
  std::optional<FunAsrOutput> output;
};
struct FunAsrServerMessage {
  FunAsrServerHeader header;
  std::optional<FunAsrServerPayload> payload;
};

// One server text frame; fails with "Failed to parse Fun-ASR event: {}".
Result<FunAsrServerMessage> parse_fun_asr_event(std::string_view text);
// "event={} bytes={}" (or "event=unparseable bytes={}"): a frame for the log.
std::string summarize_fun_asr_event_for_log(std::string_view text);
// The error text of a task-failed event.
std::string fun_asr_task_error(const FunAsrServerHeader& header);

// --- Hotword vocabulary ---

struct VocabularyEntry {
  std::string text;
  int weight = 4;
  bool operator==(const VocabularyEntry&) const = default;
};

inline constexpr std::size_t kMaxVocabularyEntries = 500;

// The usable terms in order: trimmed, at most 7 words (ASCII) or 15
// characters, no repeats, at most 500.
std::vector<VocabularyEntry> build_fun_asr_vocabulary_terms(const std::vector<std::string>& terms);
// The customization service's address of the configured DashScope host.
std::string customization_url(const ServiceEndpoints& endpoints);
// The new vocabulary's id.
Result<std::string> create_fun_asr_vocabulary(const CloudServices& cloud, std::string_view api_key,
                                              std::string_view model, const std::vector<VocabularyEntry>& entries);
Status delete_fun_asr_vocabulary(const CloudServices& cloud, std::string_view api_key,
                                 std::string_view vocabulary_id);
// Deletes a vocabulary made for a session that never started; never fails.
void cleanup_created_vocabulary(const CloudServices& cloud, std::string_view api_key,
                                const std::optional<std::string>& vocabulary_id);

// --- The session ---

inline constexpr std::string_view kServiceName = "Aliyun Fun-ASR";
inline constexpr auto kOpenTimeout = std::chrono::seconds(20);
inline constexpr auto kSendTimeout = std::chrono::seconds(10);
inline constexpr auto kStartTimeout = std::chrono::seconds(8);
inline constexpr auto kReadTimeout = std::chrono::seconds(10);
inline constexpr auto kCloseTimeout = std::chrono::seconds(2);

class AliyunFunAsrRealtimeStream final : public TypedAsrStream {
 public:
  // One connection attempt: the vocabulary (when there are usable terms),
  // the websocket, the run-task message and the wait for task-started. Times
  // run on the network's clock. A failure has the kind its step read.
  static SpeechResult<std::unique_ptr<AliyunFunAsrRealtimeStream>> connect(const CloudServices& cloud,
                                                                      const std::string& api_key,
                                                                      std::string_view endpoint,
                                                                      std::string_view model,
                                                                      const std::vector<std::string>& hotwords);
  ~AliyunFunAsrRealtimeStream() override;

  SpeechResult<void> send_audio_typed(std::span<const std::int16_t> samples) override;
  // Sends finish-task.
  SpeechResult<void> flush_typed() override;
  SpeechResult<AsrEvent> next_event_typed(std::stop_token stop = {}) override;
  // Never fails; deletes the session's vocabulary.
  Status close() override;

 private:
  AliyunFunAsrRealtimeStream(std::unique_ptr<ws_proxy::ProxyWsStream> ws, CloudServices cloud, std::string api_key,
                             std::string model, std::optional<std::string> vocabulary_id);
  SpeechResult<void> send_run_task();
  SpeechResult<void> wait_for_task_started();
  // A message, nothing (a frame that carries none, or the end), or an error.
  SpeechResult<std::optional<FunAsrServerMessage>> read_server_message(std::stop_token stop);
  void cleanup_vocabulary();

  std::unique_ptr<ws_proxy::ProxyWsStream> ws_;
  CloudServices cloud_;  // the session's vocabulary is deleted through it
  rt::Clock* clock_;
  std::string api_key_;
  std::string task_id_;
  std::string model_;
  std::string committed_text_;
  std::string partial_text_;
  std::optional<std::string> vocabulary_id_;
  bool closed_ = false;
};

}  // namespace asr::cloud::aliyun_fun_asr
