#pragma once
// The member voice-input refinement: one dictated text with the user's
// context (dictionary, personal preference, skills, organize level) and a
// revision tag to the maker's member service, which builds the prompt
// itself; the refined text and its token usage come back. The signed-in
// member's session token authorises it. Errors of the member service carry a
// code word ("AUTH_EXPIRED", "MEMBER_ERROR", "QUOTA_EXCEEDED") before the
// English wording of their message; logs hold sizes, never the texts or the
// token.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "ai/correction_client.hpp"
#include "ai/member_correction.hpp"
#include "base/edition.hpp"
#include "net/http_client.hpp"

namespace ai::providers::quenlark_member {

inline constexpr std::string_view kVoiceInputPath = "/model/voice-input-organize";
inline constexpr std::string_view kDefaultModel = "plinva-fast";

// A message in both languages; errors carry the English one.
struct MessagePair {
  std::string_view zh;
  std::string_view en;
};
inline constexpr MessagePair kNotSignedIn{"未登录或会员已过期，请先登录并确保会员有效",
                                          "Please sign in and make sure your membership is active"};
inline constexpr MessagePair kTimedOut{"请求超时，请稍后重试", "Request timed out. Please try again later"};
inline constexpr MessagePair kQuotaExceeded{"语音输入整理暂不可用，请稍后重试",
                                            "Voice input refinement is temporarily unavailable. Please try again later"};
inline constexpr MessagePair kMemberUnavailable{"会员功能不可用", "This member feature is unavailable"};
inline constexpr MessagePair kSessionExpired{"登录已过期，请重新登录", "Your session has expired. Please sign in again"};
// Shown in place of a failure text that is blank or cannot be put in the
// edition's language.
inline constexpr std::string_view kRequestFailedFallback =
    edition::text("会员请求失败，请重试", "Member request failed. Please try again");

// One refinement: the text and what goes with it. Absent (or blank) context
// is not sent.
struct VoiceInputRequest {
  std::string_view text;
  std::optional<std::string_view> dictionary;
  std::optional<std::string_view> personal_preference;
  std::optional<std::string_view> personal_memory;
  std::optional<std::string_view> skills;
  std::optional<std::string_view> screenshot;      // sent unless empty
  std::optional<std::string_view> organize_level;  // "raw", "light" or "strong"
  std::optional<std::string_view> trace_id;        // correlates with the speech session
  std::string_view revision = ai::member_correction::kVoiceInputRevision;
  // One deadline over the whole exchange.
  std::uint64_t timeout_secs = 10;
  std::stop_token stop;
};

// The member provider. Plain data; thread-safe to call.
struct QuenlarkMemberProvider {
  std::optional<std::string> session_token;  // absent: nobody signed in
  std::string model{kDefaultModel};          // not sent; the service picks by revision
  std::string base_url{edition::kMakerApiBaseUrl};
  // The program's network, which the request goes through; never null.
  std::shared_ptr<net::Network> network;

  // One request at most, no retry. The text comes back unchanged (it may be
  // empty).
  corrector::AttemptResult correct_with_context_and_trace(const VoiceInputRequest& request) const;
};

// The body: compact JSON, keys in byte order.
std::string build_voice_input_payload_json(const VoiceInputRequest& request);
// POST "{base}/model/voice-input-organize" with the session token (sensitive),
// the revision and, when not blank, the trimmed trace id.
net::HttpRequest build_voice_input_request(std::string_view base_url, std::string_view session_token,
                                                  std::string_view revision, std::string body,
                                                  std::optional<std::string_view> trace_id);
std::string voice_input_debug_summary(std::string_view base_url, std::string_view revision);
// Characters (not bytes) of the trimmed text; 0 without one.
std::size_t trimmed_char_count(std::optional<std::string_view> text);
corrector::CorrectionError member_provider_error(const MessagePair& message);
// "{code}: {English wording}".
corrector::CorrectionError member_provider_code_error(std::string_view code, const MessagePair& message);

// The signed-in member's session token; none while nobody is signed in.
using SessionTokenSource = std::function<std::optional<std::string>()>;

// The member provider as a correction client of the dispatch: the settings'
// key is the session token (else the token source's, when there is one), and
// only the text is sent (no context, no organize level, no trace id), with
// the corrector's time limit.
class MemberCorrectionClient final : public corrector::CorrectionClient {
 public:
  explicit MemberCorrectionClient(std::shared_ptr<net::Network> network, SessionTokenSource session_token = {},
                                  std::string base_url = std::string(edition::kMakerApiBaseUrl))
      : network_(std::move(network)), session_token_(std::move(session_token)), base_url_(std::move(base_url)) {}
  corrector::AttemptResult correct(const corrector::CorrectionRequest& request) const override;

 private:
  std::shared_ptr<net::Network> network_;
  SessionTokenSource session_token_;
  std::string base_url_;
};

}  // namespace ai::providers::quenlark_member
