#pragma once
// Opens the selected streaming service's session for the streaming loop.
#include "asr/cloud/quenlark_member_asr.hpp"
#include "processing/streaming.hpp"

namespace processing {

// Where the member service's session token comes from (the signed-in
// session); each connection attempt asks again.
using SessionTokenSource = asr::cloud::quenlark_member_asr::SessionTokenSource;

// The connect of the service's row (processing/service_runners); an id
// without one fails as unsupported. Without a token source the member
// service uses the token captured in `config`.
ConnectResult connect_cloud_stream(const asr::cloud::CloudServices& cloud, const recording::StreamingAsrConfig& config,
                                   std::stop_token stop, const SessionTokenSource& member_token);
ConnectResult connect_cloud_stream(const asr::cloud::CloudServices& cloud, const recording::StreamingAsrConfig& config,
                                   std::stop_token stop);

// The connector of the streaming hooks, with where the services are reached
// and its member token source.
StreamConnector cloud_stream_connector(asr::cloud::CloudServices cloud, SessionTokenSource member_token);

}  // namespace processing
