// The configuration reader on arbitrary config.json text. Whatever it reads
// must survive a write and a read back unchanged (a save must never make the
// file unreadable or change a setting), and the JSON tree itself must write
// back to text that reads as the same tree.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/app_config.hpp"
#include "config/companion_records.hpp"
#include "config/json_reader.hpp"
#include "config/record.hpp"
#include "harness.hpp"

namespace {

namespace record = config::record;

template <class T>
void read_write_read(std::string_view text, const char* name) {
  auto first = record::from_text<T>(text);
  if (!first) return;
  for (const std::string& written : {record::to_pretty(*first), record::to_compact(*first)}) {
    auto again = record::from_text<T>(written);
    if (!again) fuzz::broken(std::string(name) + " written by the program does not read back: " + again.error());
    // Keys kept only for migration are read but never written, so the written
    // forms are what must agree, not the records.
    fuzz::expect(record::to_compact(*again) == record::to_compact(*first),
                 std::string(name) + " changed on a write and a read back");
  }
}

// A number beyond a double's range is kept only to be skipped or refused;
// no tree holding one is ever written, and the writer has no form for it.
bool holds_out_of_range(const config::json::Node& n) {
  if (n.out_of_range) return true;
  for (const auto& item : n.items()) {
    if (holds_out_of_range(item)) return true;
  }
  for (const auto& m : n.members()) {
    if (holds_out_of_range(m.value)) return true;
  }
  return false;
}

void tree_round_trip(std::string_view text) {
  auto doc = config::json::parse_text(text);
  if (doc.fault || doc.trailing || doc.root.kind == config::json::Kind::Invalid) return;
  if (holds_out_of_range(doc.root)) return;
  std::string written = record::write_compact_node(doc.root);
  auto again = config::json::parse_text(written);
  fuzz::expect(!again.fault && !again.trailing, "a tree written compactly does not parse");
  fuzz::expect(again.root == doc.root, "a tree changed on a write and a read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  read_write_read<config::AppConfig>(text, "config.json");
  read_write_read<std::vector<config::DictionaryEntry>>(text, "dictionary.json");
  tree_round_trip(text);
  return 0;
}
