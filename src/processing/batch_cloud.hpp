#pragma once
// The running program's recognition of a finished recording by a cloud
// service: the provider id picks the service's function, which is given the
// settings of its section and what else it takes.
#include "asr/cloud/service_endpoints.hpp"
#include "base/result.hpp"
#include "processing/batch.hpp"

namespace processing {

// Every cloud provider but the member service; an id no service answers to
// fails with "Current speech recognition provider is not supported: {}".
Result<CloudText> recognise_with_cloud_provider(const asr::cloud::CloudServices& cloud, const CloudRequest& request);

}  // namespace processing
