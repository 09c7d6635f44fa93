#pragma once
// The configuration's copy of the user's feature applications (total recall
// and chat): what the account service answered last, kept so that the pages
// and the recall observer can tell at once whether a feature is open.
#include <cstdint>
#include <optional>
#include <string_view>

#include "account/membership_commands.hpp"

namespace config {
struct AppState;
}

namespace membership_commands {

enum class ApplicationFeature { TotalRecall, Chat };

// Milliseconds since the epoch of a time as the service writes it: a date
// ("2026-01-02"), an RFC 3339 time with an optional fraction and offset, or
// a plain number of milliseconds. None for anything else.
std::optional<std::int64_t> parse_service_time_ms(std::string_view text);

// Stores the service's answer in the feature's copy (status "approved" when
// the service allows the feature). Nothing is written when the copy is
// already the same; a failed write is logged and changes nothing.
void keep_application_copy(config::AppState& state, ApplicationFeature feature,
                           const TotalRecallApplicationAccess& access);

}  // namespace membership_commands
