// Memory of the configuration text reader (config.json, dictionary.json and
// command arguments), as a multiple of its input.
#include "config/companion_records.hpp"
#include "config/history_records.hpp"
#include "config/json_reader.hpp"
#include "config/record.hpp"
#include "support/read_memory.hpp"

namespace {

using json_shapes::Shape;

// A dictionary.json of realistic entries, as the program writes it.
std::string dictionary_text(std::size_t bytes) {
  std::vector<config::DictionaryEntry> entries;
  std::string text;
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    for (int k = 0; k < 100; ++k, ++i) {
      entries.push_back({"entry-" + std::to_string(i), "term " + std::to_string(i),
                         i % 2 ? std::optional<std::string>("replacement text") : std::nullopt, std::nullopt});
    }
    text = config::record::to_pretty(entries);
  }
  return text;
}

// A transcriptions.json of realistic records, as the store writes it.
std::string history_text(std::size_t bytes) {
  config::TranscriptionStore store{"1.0", {}};
  std::string text;
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    for (int k = 0; k < 50; ++k, ++i) {
      config::TranscriptionRecord r;
      r.id = "record-" + std::to_string(i);
      r.text = "a sentence that was spoken and typed, number " + std::to_string(i);
      r.original_text = r.text;
      r.timestamp = 1700000000 + static_cast<std::int64_t>(i);
      r.audio_file = "recordings/" + r.id + ".wav";
      r.duration_ms = 2500;
      store.records.push_back(std::move(r));
    }
    text = config::record::to_pretty(store);
  }
  return text;
}

const bool kRegistered = [] {
  auto all = {Shape::Numbers, Shape::EmptyArrays, Shape::EmptyObjects, Shape::EmptyStrings, Shape::ShortMembers,
              Shape::Words};
  read_memory::register_reader(
      "ConfigTextTree", all, [](Shape shape) { return json_shapes::make(shape, read_memory::kInputBytes); },
      [](const std::string& text) { return config::json::parse_text(text); });
  read_memory::register_reader(
      "DictionaryFile", {Shape::Words}, [](Shape) { return dictionary_text(read_memory::kInputBytes); },
      [](const std::string& text) { return config::record::from_text<std::vector<config::DictionaryEntry>>(text); });
  read_memory::register_reader(
      "HistoryFile", {Shape::Words}, [](Shape) { return history_text(read_memory::kInputBytes); },
      [](const std::string& text) { return config::record::from_text<config::TranscriptionStore>(text); });
  return true;
}();

}  // namespace
