#pragma once
// The built-in correction client of each provider kind: the table the
// corrector's dispatch starts from. Every client but the member service's is
// a row of the shared correction cycle.
#include <memory>

#include "ai/correction_client.hpp"
#include "ai/providers/cycle.hpp"

namespace ai::providers {

// Nothing for a kind that has no client in this build.
std::shared_ptr<const corrector::CorrectionClient> builtin_correction_client(corrector::CorrectorProvider provider);
// The row of a kind's client; null for the member service and kinds without
// a client.
const ClientRow* builtin_client_row(corrector::CorrectorProvider provider);

}  // namespace ai::providers
