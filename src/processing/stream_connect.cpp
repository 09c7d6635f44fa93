#include "processing/stream_connect.hpp"

#include <fmt/format.h>

#include "processing/service_runners.hpp"

using recording::StreamingAsrConfig;

namespace processing {

StreamConnector cloud_stream_connector(asr::cloud::CloudServices cloud, SessionTokenSource member_token) {
  return [cloud = std::move(cloud), member_token = std::move(member_token)](const StreamingAsrConfig& config,
                                                                            std::stop_token stop) {
    return connect_cloud_stream(cloud, config, stop, member_token);
  };
}

ConnectResult connect_cloud_stream(const asr::cloud::CloudServices& cloud, const StreamingAsrConfig& config,
                                   std::stop_token stop) {
  return connect_cloud_stream(cloud, config, stop, SessionTokenSource());
}

ConnectResult connect_cloud_stream(const asr::cloud::CloudServices& cloud, const StreamingAsrConfig& config,
                                   std::stop_token stop, const SessionTokenSource& member_token) {
  const auto* runners = runners_for(config.provider);
  if (!runners || !runners->connect)
    return connect_failed(fmt::format("Unsupported cloud ASR provider: {}", config.provider));
  return runners->connect(cloud, config, stop, member_token);
}

}  // namespace processing
