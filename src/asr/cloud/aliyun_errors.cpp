#include "asr/cloud/aliyun_errors.hpp"

#include <string_view>

namespace asr::cloud::aliyun_qwen_asr {

namespace {

constexpr std::string_view kAnyConnectFailure = "Aliyun ASR connection failed. Check your network and try again";

std::string_view refusal_text(std::uint16_t status) {
  switch (status) {
    case 401: return "Aliyun ASR authentication failed. Check your API key";
    case 403: return "Aliyun ASR access was denied. Check your API key, model permissions, or service status";
    case 429: return "Aliyun ASR is rate limited. Please try again later";
    // A busy or failing service is worth another try, as a failed connection is.
    default: return kAnyConnectFailure;
  }
}

}  // namespace

std::string format_aliyun_qwen_error_for_user(const ws_proxy::ConnectError& error) {
  if (error.rejected) return std::string(refusal_text(error.rejected->status));
  if (error.timed_out) return "Aliyun ASR connection timed out. Check your network";
  if (error.name_not_resolved) return "Aliyun ASR DNS lookup failed. Check your network";
  return std::string(kAnyConnectFailure);
}

}  // namespace asr::cloud::aliyun_qwen_asr
