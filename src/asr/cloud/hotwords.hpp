#pragma once
// The hotword document that biases a cloud recogniser towards the user's own
// words: Volcengine carries it in its configuration request, the member
// service in its config message.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace asr::cloud {

inline constexpr std::size_t kMaxHotwords = 5000;

// {"hotwords":[{"word":"..."},...]}: the terms trimmed, blank and repeated
// ones dropped, at most 5000 kept in order; nothing when no term remains.
std::optional<std::string> terms_to_hotwords_json(const std::vector<std::string>& terms);

}  // namespace asr::cloud
