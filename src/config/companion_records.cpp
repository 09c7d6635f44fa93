#include "config/companion_records.hpp"

namespace config {

// All four positions are needed in the array form.
const record::Record<DictionaryEntry>& describe(record::Tag<DictionaryEntry>) {
  using S = DictionaryEntry;
  static const auto r = [] {
    record::Record<S> r("DictionaryEntry");
    r.field("id", &S::id);
    r.field("term", &S::term);
    r.field("replacement", &S::replacement).omit_if_absent();
    r.field("note", &S::note).omit_if_absent();
    return r;
  }();
  return r;
}

const record::Record<UiState>& describe(record::Tag<UiState>) {
  using S = UiState;
  static const auto r = [] {
    record::Record<S> r("UiState");
    r.field("demo_hint_dismissed", &S::demo_hint_dismissed).or_default().omit_if_absent();
    return r;
  }();
  return r;
}

const record::Record<ModelDownloadState>& describe(record::Tag<ModelDownloadState>) {
  using S = ModelDownloadState;
  static const auto r = [] {
    record::Record<S> r("ModelDownloadState");
    r.field("in_progress", &S::in_progress);
    r.field("model_type", &S::model_type);
    r.field("stage", &S::stage);
    r.field("progress", &S::progress);
    r.field("message", &S::message).omit_if_absent();
    r.field("last_error", &S::last_error).omit_if_absent();
    return r;
  }();
  return r;
}

}  // namespace config
