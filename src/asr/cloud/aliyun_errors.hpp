#pragma once
// The texts of Aliyun's speech failures that its realtime sessions share: a
// failed connection as a short English sentence, and the complaint that audio
// came faster than real time allows.
#include <string>
#include <string_view>

namespace asr::cloud::aliyun_qwen_asr {

// A short English sentence for a failed connect (its text without URLs).
std::string format_aliyun_qwen_error_for_user(std::string_view raw);
// The service's complaint that audio came faster than real time allows.
bool is_aliyun_realtime_rate_error(std::string_view error);

}  // namespace asr::cloud::aliyun_qwen_asr
