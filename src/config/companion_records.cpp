#include "config/companion_records.hpp"

namespace config {

// All four positions are needed in the array form.
const record::Record<DictionaryEntry>& describe(record::Tag<DictionaryEntry>) {
  using S = DictionaryEntry;
  return record::described<S>("DictionaryEntry", [](auto& r) {
    r.field("id", &S::id);
    r.field("term", &S::term);
    r.field("replacement", &S::replacement).omit_if_absent();
    r.field("note", &S::note).omit_if_absent();
  });
}

const record::Record<UiState>& describe(record::Tag<UiState>) {
  using S = UiState;
  return record::described<S>("UiState", [](auto& r) {
    r.field("demo_hint_dismissed", &S::demo_hint_dismissed).or_default().omit_if_absent();
  });
}

const record::Record<ModelDownloadState>& describe(record::Tag<ModelDownloadState>) {
  using S = ModelDownloadState;
  return record::described<S>("ModelDownloadState", [](auto& r) {
    r.field("in_progress", &S::in_progress);
    r.field("model_type", &S::model_type);
    r.field("stage", &S::stage);
    r.field("progress", &S::progress);
    r.field("message", &S::message).omit_if_absent();
    r.field("last_error", &S::last_error).omit_if_absent();
  });
}

}  // namespace config
