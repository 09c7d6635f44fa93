// The batch path's cloud side: what a cloud recogniser is given, which
// service each provider id reaches, and the member service against a
// loopback token server and websocket: its text with the extras, and the
// cards, events and records of its failures.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/localized.hpp"
#include "base/edition.hpp"
#include "account/member_gates.hpp"
#include "asr/cloud/service_endpoints.hpp"
#include "batch_fixture.hpp"
#include "processing/batch_cloud.hpp"
#include "rt/channel.hpp"
#include "shell/ui_utils.hpp"
#include "support/http_server.hpp"
#include "support/net_scopes.hpp"
#include "support/test_ca.hpp"
#include "support/ws_server.hpp"

using recording::RecordingApp;

namespace {

using namespace batch_test;
using test_support::TestCa;
using test_support::WsFrame;
using test_support::WsServer;
using test_support::WsSession;

constexpr std::string_view kUnsupported = "Current speech recognition provider is not supported: ";

class BatchCloud : public Batch {
 public:
  void SetUp() override {
    Batch::SetUp();
    dictionary_terms = [this] {
      ++terms_loaded;
      return std::vector<std::string>{"Plinva", "Kubernetes"};
    };
  }

  bool card_shown(std::string_view type, std::optional<std::string> payload = std::nullopt) {
    auto route = ui_utils::notification_route_for_type(type);
    for (const auto& e : shell->events()) {
      if (e.target != "notification" || e.event != route.event) continue;
      if (!payload || e.payload_json == nlohmann::json(*payload).dump()) return true;
    }
    return false;
  }

  std::atomic<int> terms_loaded{0};
};

TEST_F(BatchCloud, TheRecogniserIsGivenTheProviderTheDictionaryAndTermsOnDemand) {
  auto in = inputs(3000, "soniox");
  in.config.asr.soniox.api_key = "sk";
  in.dictionary = {config::DictionaryEntry{}, config::DictionaryEntry{}};
  std::string provider;
  std::size_t dictionary = 0, samples = 0;
  int loaded_before_asking = -1;
  std::vector<std::string> terms;
  hooks.recognise_cloud = [&](const processing::CloudRequest& r) -> Result<processing::CloudText> {
    provider = r.provider;
    dictionary = r.dictionary.size();
    samples = r.samples.size();
    loaded_before_asking = terms_loaded.load();
    terms = r.hotword_terms();
    return processing::CloudText{"text", {}, {}, {}};
  };
  run_to_end(std::move(in));
  EXPECT_EQ(provider, "soniox");
  EXPECT_EQ(dictionary, 2u);
  EXPECT_EQ(samples, 3u * kRecordingRate);
  EXPECT_EQ(loaded_before_asking, 0);
  EXPECT_EQ(terms, (std::vector<std::string>{"Plinva", "Kubernetes"}));
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed_mode, "paste");
}

// Every cloud id reaches a service of its own; with no credentials and every
// address on a closed loopback port nothing leaves the machine, whatever the
// service answers.
TEST(BatchCloudRoutes, EveryCloudProviderIdReachesItsService) {
  net_test::EnvVars env;
  env.clear_proxies();
  const asr::cloud::CloudServices cloud{net_test::test_network()};
  net_test::ModeScope mode(*cloud.network, net_test::network("none"));
  config::AppConfig config;
  const std::string closed = "http://127.0.0.1:1";
  config.asr.soniox.endpoint = config.asr.stepfun.endpoint = config.asr.elevenlabs.endpoint = closed;
  config.asr.openai_realtime.endpoint = config.asr.aliyun.endpoint = config.asr.mimo.endpoint = closed;
  config.asr.custom_providers.push_back(config::CustomAsrProviderConfig{
      "custom_asr_provider_abc", "Mine", true, closed + "/v1", std::nullopt, std::string("m"), {}});
  const std::vector<std::int16_t> samples(kRecordingRate / 2, 100);
  rt::ManualClock clock;
  auto route = [&](std::string_view id) {
    return processing::recognise_with_cloud_provider(
        cloud, processing::CloudRequest{id, config, samples, {}, [] { return std::vector<std::string>{}; }, clock, {}});
  };
  for (std::string_view id : {"mimo", "soniox", "stepfun", "elevenlabs", "openai_realtime", "volcengine",
                              "aliyun_qwen", "custom_asr_provider_abc"}) {
    SCOPED_TRACE(id);
    auto result = route(id);
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().starts_with(kUnsupported)) << result.error();
  }
  for (std::string_view id : {"custom_asr_provider_gone", "plinva_member"}) {
    auto result = route(id);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::string(kUnsupported) + std::string(id));
  }
}

// ------------------------------------------------------------ member service

std::string msg(const std::string& type, nlohmann::json extra = nlohmann::json::object()) {
  extra["type"] = type;
  return extra.dump();
}

class MemberBatch : public BatchCloud {
 public:
  MemberBatch() : ws_(TestCa::trusted().loopback_identity()) {
    env_.clear_proxies();
    EXPECT_TRUE(cloud_.network->apply_proxy_settings(net_test::network("none")));
    cloud_.endpoints.member_api_base = http_.base_url();
    hooks.cloud = &cloud_;
    answer_token(200);
  }

  void SetUp() override {
    BatchCloud::SetUp();
    state.session_token->set("session-secret");
    auto current = state.config->get();
    current.language = "zh";
    state.config->set(current);
  }

  void answer_token(int status, std::string body = {}) {
    if (status == 200) {
      body = R"({"token":"st-1","wsUrl":"ws://127.0.0.1:)" + std::to_string(ws_.port()) +
             R"(/v1/speech/ws?token=st-1","traceId":"trace-9"})";
    }
    http_.answer("/v1/speech/token", status, std::move(body));
  }

  processing::BatchInputs member_inputs() { return inputs(3000, "plinva_member"); }

  bool auth_expired_emitted() { return !shell->events_named("auth-expired").empty(); }

  net_test::EnvVars env_;
  asr::cloud::CloudServices cloud_{net_test::test_network()};
  test_support::HttpServer http_;
  WsServer ws_;
};

TEST_F(MemberBatch, TheWholeRecordingGoesOutAt16kHzAndTheTextComesBackWithItsExtras) {
  rt::Channel<std::string> seen;
  ws_.set_script([&](WsSession& s) {
    s.send_text(msg("connected", {{"sessionId", "s-1"}}));
    auto config = s.receive();
    if (!config) return;
    seen.send(config->payload);
    s.send_text(msg("ready"));
    std::size_t bytes = 0;
    while (auto f = s.receive()) {
      if (f->opcode == WsFrame::Binary) bytes += f->payload.size();
      if (f->opcode == WsFrame::Text) break;
    }
    seen.send(std::to_string(bytes));
    s.send_text(msg("final", {{"text", "Hello."},
                              {"isFinal", true},
                              {"timings", {{"modelMs", 1500}}},
                              {"originalText", "hello"},
                              {"correctedText", "Hello."}}));
    s.expect_close();
  });
  run_to_end(member_inputs());
  ASSERT_EQ(handed.size(), 1u) << ::testing::PrintToString(taken_records());
  EXPECT_EQ(handed[0], asr::AsrEvent::final_text("Hello."));
  EXPECT_EQ(handed_timing, 1500u);
  EXPECT_EQ(handed_correction, (std::pair<std::string, std::string>{"hello", "Hello."}));
  EXPECT_EQ(handed_session, "trace-9");
  EXPECT_EQ(handed_samples, 3u * kRecordingRate);  // the hand-off keeps the 48 kHz recording

  auto config = nlohmann::json::parse(*seen.recv());
  EXPECT_EQ(config.value("language", ""), "zh");  // from the current settings, not the snapshot
  EXPECT_EQ(config.value("hotwords", ""), R"({"hotwords":[{"word":"Plinva"},{"word":"Kubernetes"}]})");
  EXPECT_EQ(*seen.recv(), std::to_string(3 * 16000 * 2));
  auto token = http_.requests("/v1/speech/token").at(0);
  EXPECT_EQ(token.header("Authorization"), "Bearer session-secret");
  EXPECT_EQ(token.body, R"({"model":"plinva-asr"})");
  EXPECT_TRUE(taken_records().empty());
}

TEST_F(MemberBatch, EachMemberFailureLeadsToItsCardRecordAndEvents) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string card;  // empty: the ordinary failure, no card
    std::string payload_has;
    bool auth_expired;
  };
  const std::vector<Case> cases = {
      {"expired session", 401, "", "member-login-required", "expired", true},
      {"quota used up", 403, R"({"error":"quota_exceeded"})", "quota-exceeded", "speech", false},
      {"not a member", 403, R"({"error":"not_vip"})", "member-required", "", false},
      {"an ordinary refusal", 503, "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell = platform::fake::FakeShell::with_startup_windows();
    SetUp();
    records_taken.clear();
    session->current_voice_input_record_id->set("protected-1");
    answer_token(c.status, c.body);
    run_to_end(member_inputs());
    ASSERT_TRUE(app->jobs.wait_idle(10s));
    EXPECT_TRUE(handed.empty());
    EXPECT_TRUE(went_idle());
    EXPECT_FALSE(session->is_processing());
    EXPECT_EQ(auth_expired_emitted(), c.auth_expired);
    const std::string message = c.card.empty()
                                    // The Chinese status text matches no sentence: the speech fallback.
                                    ? std::string(edition::kChinese ? "云端转写失败: " + std::string(localized::kAsrFailedFallback)
                                                                    : "Cloud transcription failed: Server error. Please "
                                                                      "try again later")
                                    : member_gates::member_asr_history_error_message(c.card);
    ASSERT_EQ(taken_records().size(), 1u);
    EXPECT_TRUE(taken_records()[0].starts_with("update protected-1 error ")) << taken_records()[0];
    EXPECT_TRUE(taken_records()[0].ends_with("| " + message)) << taken_records()[0];
    if (c.card.empty()) {
      EXPECT_FALSE(card_shown("member-login-required"));
      continue;
    }
    auto route = ui_utils::notification_route_for_type(c.card);
    std::optional<std::string> payload;
    for (const auto& e : shell->events()) {
      if (e.target == "notification" && e.event == route.event) payload = e.payload_json;
    }
    ASSERT_TRUE(payload) << c.card;
    EXPECT_NE(payload->find(c.payload_has), std::string::npos) << *payload;
  }
}

TEST_F(MemberBatch, SignedOutBeforeTheRecordingItAsksToSignInWithoutCallingTheService) {
  state.session_token->set(std::nullopt);
  session->current_voice_input_record_id->set("protected-1");
  run_to_end(member_inputs());
  EXPECT_TRUE(card_shown("member-login-required"));
  EXPECT_TRUE(http_.requests("/v1/speech/token").empty());
  ASSERT_EQ(taken_records().size(), 1u);
  EXPECT_TRUE(taken_records()[0].ends_with(config::asr_catalog::kSignInForMemberMode)) << taken_records()[0];
}

}  // namespace
