#include "asr/cloud/aliyun_errors.hpp"

#include <array>
#include <vector>


namespace asr::cloud::aliyun_qwen_asr {

std::string format_aliyun_qwen_error_for_user(std::string_view raw) {
  struct Row {
    std::vector<std::string_view> markers;
    std::string_view text;
  };
  static const std::array<Row, 6> kRows{{
      {{"401", "Unauthorized"}, "Aliyun ASR authentication failed. Check your API key"},
      {{"403", "Forbidden"}, "Aliyun ASR access was denied. Check your API key, model permissions, or service status"},
      {{"429", "Too Many Requests"}, "Aliyun ASR is rate limited. Please try again later"},
      {{"timeout", "Timeout", "超时"}, "Aliyun ASR connection timed out. Check your network"},
      {{"DNS", "resolve"}, "Aliyun ASR DNS lookup failed. Check your network"},
      {{"Server error:"}, "Aliyun ASR returned a service error. Check model permissions or try again later"},
  }};
  for (const auto& row : kRows) {
    for (auto marker : row.markers) {
      if (raw.find(marker) != std::string_view::npos) return std::string(row.text);
    }
  }
  return "Aliyun ASR connection failed. Check your network and try again";
}

}  // namespace asr::cloud::aliyun_qwen_asr
