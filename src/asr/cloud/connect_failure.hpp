#pragma once
// A failed websocket connect as a speech failure: its kind is read from what
// the connect saw, never from the words of its message.
#include <string>
#include <utility>

#include "asr/speech_failure.hpp"
#include "net/ws_proxy.hpp"

namespace asr::cloud {

// A refused handshake is the service's answer (with its status; 429 its rate
// limit), an address or setting that could not be used the service's too
// (trying again cannot help), the limit passing a time-out, anything else
// before an answer the network's. `message` is the service's sentence for it.
inline SpeechFailure connect_failure(const ws_proxy::ConnectError& error, std::string message) {
  using Kind = SpeechFailure::Kind;
  if (error.rejected) {
    const std::uint16_t status = error.rejected->status;
    return {status == 429 ? Kind::RateLimited : Kind::Provider, status, {}, std::move(message)};
  }
  if (error.unusable) return {Kind::Provider, std::nullopt, {}, std::move(message)};
  return {error.timed_out ? Kind::TimedOut : Kind::Network, std::nullopt, {}, std::move(message)};
}

}  // namespace asr::cloud
