#include "processing/batch_cloud.hpp"

#include <fmt/format.h>

#include "processing/service_runners.hpp"

namespace processing {

Result<CloudText> recognise_with_cloud_provider(const asr::cloud::CloudServices& cloud, const CloudRequest& request) {
  const auto* runners = runners_for(request.provider);
  if (!runners || !runners->recognise) return fail(fmt::format(fmt::runtime(kUnsupportedProvider), request.provider));
  auto text = runners->recognise(FinishedRecording{cloud, request.provider, request.config, request.samples, kRecordingRate,
                                                   request.dictionary, request.hotword_terms, request.clock,
                                                   request.stop});
  if (!text) return fail(std::move(text.error().message));
  return CloudText{std::move(*text), {}, {}, {}};
}

}  // namespace processing
