#pragma once
// Small records that travel with the configuration: a user dictionary entry,
// the front end's interface state and the local model download progress.
#include <optional>
#include <string>

#include "config/record.hpp"

namespace config {

// One entry of the older dictionary file (a JSON array of entries).
struct DictionaryEntry {
  std::string id;
  std::string term;
  std::optional<std::string> replacement;  // left out when absent
  std::optional<std::string> note;         // left out when absent

  bool operator==(const DictionaryEntry&) const = default;
};

// `ui` in config.json.
struct UiState {
  std::optional<bool> demo_hint_dismissed;

  bool operator==(const UiState&) const = default;
};

// Progress of a local model download, as the front end is told it.
struct ModelDownloadState {
  bool in_progress = false;
  std::optional<std::string> model_type;  // written as null when absent
  std::string stage = "idle";
  float progress = 0;  // a value that is not finite is written as null
  std::optional<std::string> message;
  std::optional<std::string> last_error;

  bool operator==(const ModelDownloadState&) const = default;
};

const record::Record<DictionaryEntry>& describe(record::Tag<DictionaryEntry>);
const record::Record<UiState>& describe(record::Tag<UiState>);
const record::Record<ModelDownloadState>& describe(record::Tag<ModelDownloadState>);

}  // namespace config
