#pragma once
// A failed recognition as the client that read the answer saw it: what kind
// of failure, the HTTP status and the service's own code where there are
// any, and the text for the user. The batch path, the streaming path, the
// retry and the replays decide by the kind, never by the words.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace asr {

struct SpeechFailure {
  enum class Kind : std::uint8_t {
    Network,            // the service was not reached, or the connection broke
    TimedOut,           // no answer within the limit
    SessionExpired,     // the member sign-in is no longer valid
    QuotaExceeded,      // the member allowance is used up
    MembershipRefused,  // not a member, or no longer one
    RateLimited,        // the service asks for less traffic
    Provider,           // the service answered with an error of its own
  };
  Kind kind = Kind::Provider;
  std::optional<std::uint16_t> status;  // the HTTP status, where one was read
  std::string code;                     // the service's own error code; empty when it sent none
  std::string message;                  // for the user

  bool operator==(const SpeechFailure&) const = default;
};

template <class T>
using SpeechResult = std::expected<T, SpeechFailure>;

inline std::unexpected<SpeechFailure> speech_failed(SpeechFailure::Kind kind, std::string message) {
  return std::unexpected(SpeechFailure{kind, std::nullopt, {}, std::move(message)});
}

// A client's sentence, as its failure of `kind`.
inline std::unexpected<SpeechFailure> speech_failed(SpeechFailure::Kind kind, std::unexpected<std::string> text) {
  return speech_failed(kind, std::move(text.error()));
}

// A step whose failure can only be the service's own (an answer that does
// not parse, no transcript, a setting it refuses), as a failure of that kind.
template <class T>
SpeechResult<T> provider_result(std::expected<T, std::string> result) {
  if (!result) return speech_failed(SpeechFailure::Kind::Provider, std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// The kind's name as logs print it ("SessionExpired").
constexpr std::string_view kind_name(SpeechFailure::Kind kind) {
  constexpr std::string_view kNames[] = {"Network",           "TimedOut",    "SessionExpired", "QuotaExceeded",
                                         "MembershipRefused", "RateLimited", "Provider"};
  return kNames[static_cast<std::size_t>(kind)];
}

// A failure of the member service's membership: its paths answer it with a card.
constexpr bool is_member_refusal(SpeechFailure::Kind kind) {
  return kind == SpeechFailure::Kind::SessionExpired || kind == SpeechFailure::Kind::QuotaExceeded ||
         kind == SpeechFailure::Kind::MembershipRefused;
}

}  // namespace asr
