#pragma once
// The text of a streaming session whose connection ended before its final
// result, shared by the cloud streams. It has no Chinese form.
#include <string>
#include <string_view>

#include "base/localized.hpp"

namespace asr::cloud {

inline constexpr std::string_view kConnectionClosedTemplate =
    "{} connection closed before transcription completed. Please try again";

// "Volcengine ASR connection closed before ..." for `service` "Volcengine ASR".
inline std::string connection_closed_message(std::string_view service) {
  return localized::fill_placeholder(kConnectionClosedTemplate, service);
}

}  // namespace asr::cloud
