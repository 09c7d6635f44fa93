#include "agent/tools/total_recall_context.hpp"

namespace agent::tools::total_recall_context {

namespace record = config::record;

const record::Record<TotalRecallContextArgs>& describe(record::Tag<TotalRecallContextArgs>) {
  using S = TotalRecallContextArgs;
  return record::described<S>("TotalRecallContextArgs", [](auto& r) {
    r.field("mode", &S::mode);
    r.field("date", &S::date).or_default();
    r.field("app", &S::app).or_default();
    r.field("query", &S::query).or_default();
    r.field("limit", &S::limit).or_default();
    r.field("episode_id", &S::episode_id).or_default();
    r.field("include_summary", &S::include_summary).or_default();
    r.field("include_events", &S::include_events).or_default();
    r.field("max_events", &S::max_events).or_default();
    r.field("include_images", &S::include_images).or_default();
    r.field("max_images", &S::max_images).or_default();
  });
}

const record::Record<LoadArgs>& describe(record::Tag<LoadArgs>) {
  using S = LoadArgs;
  return record::described<S>("LoadArgs", [](auto& r) {
    r.field("reason", &S::reason).or_default();
    r.field("max_images", &S::max_images).or_default();
    r.field("cursor", &S::cursor).or_default();
  });
}

}  // namespace agent::tools::total_recall_context
