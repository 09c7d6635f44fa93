// The history file reader on arbitrary transcriptions.json text: what it
// reads must write back (as the store writes it) and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/history_records.hpp"
#include "config/record.hpp"
#include "harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace record = config::record;
  auto first = record::from_text<config::TranscriptionStore>(text);
  if (!first) return 0;
  auto again = record::from_text<config::TranscriptionStore>(record::to_pretty(*first));
  if (!again) fuzz::broken("a history written by the program does not read back: " + again.error());
  fuzz::expect(*again == *first, "a history changed on a write and a read back");
  return 0;
}
