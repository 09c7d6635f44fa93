#pragma once
// The install record app_state.json: an anonymous, stable user id and the
// local date on which it was made. Not the managed `config::AppState`.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace app_state {

struct AppState {
  std::string user_id;
  std::optional<std::string> created_date;  // local "%Y-%m-%d"
};

// <config dir>/app_state.json, or "Failed to get config directory: {}".
Result<std::filesystem::path> app_state_path();

// The record from the file's text: an object (other keys skipped; a repeated
// key or a non-text user_id is invalid) or an array [user_id, created_date?].
Result<AppState> parse(std::string_view text);
// Two keys, user_id first, two-space indent, no newline after the brace.
std::string serialize(const AppState& state);

// The id, creating the file on first use; nothing (logged) when the file
// cannot be read, parsed or created. Concurrent first calls agree on one id.
std::optional<std::string> get_or_create_user_id();
// True when the id was made today (local date) or has not been made yet.
bool is_new_user();

// A random (version 4) UUID, hyphenated and lower-case; empty when the
// random source fails.
std::string new_uuid_v4();

// The current local date as "%Y-%m-%d".
std::string today_local();

}  // namespace app_state
