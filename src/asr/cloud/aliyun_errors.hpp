#pragma once
// The texts of Aliyun's speech failures that its realtime sessions share: a
// failed connection as a short English sentence.
#include <string>
#include <string_view>

namespace asr::cloud::aliyun_qwen_asr {

// A short English sentence for a failed connect (its text without URLs).
std::string format_aliyun_qwen_error_for_user(std::string_view raw);

}  // namespace asr::cloud::aliyun_qwen_asr
