#pragma once
// The texts of Aliyun's speech failures that its realtime sessions share: a
// failed connection as a short English sentence.
#include <string>

#include "net/ws_proxy.hpp"

namespace asr::cloud::aliyun_qwen_asr {

// A short English sentence for a failed connect, chosen by what the connect
// read: the handshake's status, the time limit, a failed name lookup.
std::string format_aliyun_qwen_error_for_user(const ws_proxy::ConnectError& error);

}  // namespace asr::cloud::aliyun_qwen_asr
