#pragma once
// The streaming cloud speech services' part of the recording flow's
// services: the hotword document that Volcengine and the member service take
// from the dictionary terms. Whoever assembles the recording flow fills its
// services with these.
#include "recording/recording_context.hpp"

namespace cloud_speech_services {

// Sets `terms_to_hotwords_json` of `services` (an empty text when no term is
// usable: the services then send no hotwords).
void add_to(recording::RecordingServices& services);

}  // namespace cloud_speech_services
