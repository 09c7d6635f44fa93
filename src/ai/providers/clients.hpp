#pragma once
// The built-in correction client of each provider kind: the table the
// corrector's dispatch starts from.
#include <memory>

#include "ai/corrector.hpp"

namespace ai::providers {

// Nothing for a kind that has no client in this build.
std::shared_ptr<const corrector::CorrectionClient> builtin_correction_client(corrector::CorrectorProvider provider);

}  // namespace ai::providers
