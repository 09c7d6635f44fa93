#include "ai/providers/clients.hpp"

#include <array>
#include <utility>

#include "ai/providers/openai.hpp"
#include "ai/providers/volcengine.hpp"

namespace ai::providers {

namespace {

using corrector::CorrectionClient;
using corrector::CorrectorProvider;

template <class Client>
std::shared_ptr<const CorrectionClient> make() {
  return std::make_shared<const Client>();
}

using Make = std::shared_ptr<const CorrectionClient> (*)();
// One row per kind with a client; kinds that share a client appear once each.
constexpr std::array<std::pair<CorrectorProvider::Value, Make>, 2> kClients{{
    {CorrectorProvider::Volcengine, &make<volcengine::VolcengineProvider>},
    {CorrectorProvider::OpenAI, &make<openai::OpenAIProvider>},
}};

}  // namespace

std::shared_ptr<const CorrectionClient> builtin_correction_client(CorrectorProvider provider) {
  for (const auto& [kind, make_client] : kClients) {
    if (provider == kind) return make_client();
  }
  return nullptr;
}

}  // namespace ai::providers
