#pragma once
// The built-in correction client of each provider kind: the table the
// corrector's dispatch starts from. Every client but the member service's is
// a row of the shared correction cycle.
#include <memory>

#include "ai/correction_client.hpp"
#include "ai/corrector.hpp"
#include "ai/providers/cycle.hpp"
#include "ai/providers/quenlark_member.hpp"

namespace ai::providers {

// Nothing for a kind that has no client in this build. Every client sends
// through `network`. The member service's client asks `session_token` for the
// signed-in member's token when a corrector's settings carry none.
std::shared_ptr<const corrector::CorrectionClient> builtin_correction_client(
    corrector::CorrectorProvider provider, std::shared_ptr<net::Network> network,
    quenlark_member::SessionTokenSource session_token = {});
// The built-in client of every kind, as the program's correction core holds them.
corrector::Corrector::Clients builtin_correction_clients(std::shared_ptr<net::Network> network,
                                                         quenlark_member::SessionTokenSource session_token = {});
// The row of a kind's client; null for the member service and kinds without
// a client.
const ClientRow* builtin_client_row(corrector::CorrectorProvider provider);

}  // namespace ai::providers
