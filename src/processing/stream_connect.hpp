#pragma once
// Opens the selected streaming service's session for the streaming loop.
#include "processing/streaming.hpp"

namespace processing {

// The connector of this build: Soniox, ElevenLabs and OpenAI realtime; every
// other service fails as unsupported until its stream is there.
Result<OpenedStream> connect_cloud_stream(const StreamingAsrConfig& config, std::stop_token stop);

}  // namespace processing
