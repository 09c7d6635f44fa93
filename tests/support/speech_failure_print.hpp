#pragma once
// How a test prints a speech failure: in a failed expectation and after `<<`.
#include <ostream>

#include "asr/speech_failure.hpp"

namespace asr {

inline std::ostream& operator<<(std::ostream& os, const SpeechFailure& failure) {
  os << kind_name(failure.kind);
  if (failure.status) os << " " << *failure.status;
  if (!failure.code.empty()) os << " (" << failure.code << ")";
  return os << ": " << failure.message;
}

inline void PrintTo(const SpeechFailure& failure, std::ostream* os) { *os << failure; }

}  // namespace asr
