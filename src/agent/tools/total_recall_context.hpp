#pragma once
// The recall tools' argument records: total_recall_context (search and read
// of recorded episodes) and load_latest_total_recall_segment_context. Every
// field but `mode` may be left out or sent as null.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "config/record.hpp"

namespace agent::tools::total_recall_context {

struct TotalRecallContextArgs {
  std::string mode;
  std::optional<std::string> date;
  std::optional<std::string> app;
  std::optional<std::string> query;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> episode_id;
  std::optional<bool> include_summary;
  std::optional<bool> include_events;
  std::optional<std::uint64_t> max_events;
  std::optional<bool> include_images;
  std::optional<std::uint64_t> max_images;
};

struct LoadArgs {
  std::optional<std::string> reason;
  std::optional<std::uint64_t> max_images;
  std::optional<std::uint64_t> cursor;
};

const config::record::Record<TotalRecallContextArgs>& describe(config::record::Tag<TotalRecallContextArgs>);
const config::record::Record<LoadArgs>& describe(config::record::Tag<LoadArgs>);

template <class Args>
Result<Args> decode_args(const nlohmann::json& arguments) {
  return config::record::from_value<Args>(arguments);
}

}  // namespace agent::tools::total_recall_context
