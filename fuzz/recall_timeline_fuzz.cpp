// The timeline's day-file reader on arbitrary file bytes: every line reads
// as it would alone (a bad line costs only itself, never its neighbours),
// what it reads writes back and reads again unchanged, and the readers of
// windows and ids find only what the file holds.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"
#include "total_recall/timeline.hpp"

namespace {

namespace fs = std::filesystem;
namespace tr = total_recall;

const fs::path& config_dir() {
  static const fs::path dir = [] {
    ::setenv("TZ", "UTC", 1);
    std::string pattern = (fs::temp_directory_path() / "plinva-timeline-fuzz-XXXXXX").string();
    fs::path made = ::mkdtemp(pattern.data());
    fs::create_directories(tr::timeline::events_dir(made));
    return made;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const fs::path& dir = config_dir();
  const fs::path day = tr::timeline::events_dir(dir) / "2026-12-19.jsonl";
  std::ofstream(day, std::ios::binary | std::ios::trunc) << text;

  std::vector<tr::TotalRecallEvent> alone;
  for (std::string_view line : fuzz::stored_lines(text)) {
    if (auto e = tr::event_from_json(line)) alone.push_back(std::move(*e));
  }

  auto read = tr::timeline::read_event_file(day);
  if (!read) fuzz::broken("a day file that exists does not read: " + read.error());
  fuzz::expect(*read == alone, "a line's neighbours changed what it reads as");
  for (const auto& e : *read) {
    auto again = tr::event_from_json(tr::event_to_json(e));
    if (!again) fuzz::broken("an event written by the program does not read back: " + again.error());
    fuzz::expect(*again == e, "an event changed on a write and a read back");
  }

  // From the first year to the last: the file's day lies inside.
  constexpr std::int64_t kYearOne = -62135596800000;
  constexpr std::int64_t kYear9999End = 253402300799999;
  auto window = tr::timeline::list_events_between(dir, kYearOne, kYear9999End, 0);
  if (!window) fuzz::broken("a window does not read: " + window.error());
  std::size_t inside = 0;
  for (const auto& e : alone) inside += e.timestamp_ms >= kYearOne && e.timestamp_ms <= kYear9999End;
  fuzz::expect(window->size() == inside, "a window from the first year missed events of its days");

  std::vector<std::string> ids;
  std::set<std::string> known;
  for (const auto& e : alone) {
    ids.push_back(e.id);
    known.insert(e.id);
  }
  ids.push_back("tr_" + std::to_string(std::numeric_limits<std::int64_t>::min()) + "_0");
  auto found = tr::timeline::find_events(dir, ids);
  if (!found) fuzz::broken("a lookup by id does not read: " + found.error());
  for (const auto& e : *found) fuzz::expect(known.count(e.id) == 1, "a lookup found an id the file does not hold");

  const auto stats = tr::timeline::calculate_stats(dir);
  fuzz::expect(stats.errors.empty(), "the statistics failed on a readable day file");
  return 0;
}
