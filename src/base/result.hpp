#pragma once
// Failures travel as values carrying the text the system shows or logs.
#include <expected>
#include <string>
#include <utility>

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

// The outcome of `result` without its value.
template <class T>
Status as_status(const Result<T>& result) {
  if (!result) return fail(result.error());
  return {};
}
