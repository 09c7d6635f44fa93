#include "processing/stream_connect.hpp"

#include <fmt/format.h>

#include "processing/service_runners.hpp"

using recording::StreamingAsrConfig;

namespace processing {

StreamConnector cloud_stream_connector(SessionTokenSource member_token) {
  return [member_token = std::move(member_token)](const StreamingAsrConfig& config, std::stop_token stop) {
    return connect_cloud_stream(config, stop, member_token);
  };
}

ConnectResult connect_cloud_stream(const StreamingAsrConfig& config, std::stop_token stop) {
  return connect_cloud_stream(config, stop, SessionTokenSource());
}

ConnectResult connect_cloud_stream(const StreamingAsrConfig& config, std::stop_token stop,
                                   const SessionTokenSource& member_token) {
  const auto* runners = runners_for(config.provider);
  if (!runners || !runners->connect)
    return connect_failed(fmt::format("Unsupported cloud ASR provider: {}", config.provider));
  return runners->connect(config, stop, member_token);
}

}  // namespace processing
