// The episode readers on arbitrary file bytes, as a day file of episodes and
// as current.json: every line reads as it would alone, what is read writes
// back and reads again unchanged, the page's list holds what the day holds,
// and a capture after a current.json of any content is recorded.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "config/record.hpp"
#include "harness.hpp"
#include "total_recall/episodes.hpp"
#include "total_recall/timeline.hpp"

namespace {

namespace fs = std::filesystem;
namespace tr = total_recall;
namespace ep = total_recall::episodes;
namespace rec = config::record;

const fs::path& config_dir() {
  static const fs::path dir = [] {
    ::setenv("TZ", "UTC", 1);
    std::string pattern = (fs::temp_directory_path() / "plinva-episode-fuzz-XXXXXX").string();
    return fs::path(::mkdtemp(pattern.data()));
  }();
  return dir;
}

// A fresh store whose older data has had its one pass.
void fresh_store(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(tr::total_recall_root(dir), ec);
  fs::create_directories(ep::episodes_dir(dir));
  fs::create_directories(tr::timeline::events_dir(dir));
  std::ofstream(ep::episodes_dir(dir) / ep::kMarkerFile) << "{\"version\":1}\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const fs::path& dir = config_dir();

  fresh_store(dir);
  std::ofstream(ep::episodes_dir(dir) / "2026-12-19.jsonl", std::ios::binary) << text;
  std::vector<ep::StoredEpisode> alone;
  for (std::string_view line : fuzz::stored_lines(text)) {
    if (auto e = rec::from_text<ep::StoredEpisode>(line)) alone.push_back(std::move(*e));
  }
  auto all = ep::read_all_episodes(dir);
  if (!all) fuzz::broken("a day file of episodes that exists does not read: " + all.error());
  fuzz::expect(*all == alone, "a line's neighbours changed what it reads as");
  for (const auto& e : *all) {
    auto again = rec::from_text<ep::StoredEpisode>(rec::to_compact(e));
    if (!again) fuzz::broken("an episode written by the program does not read back: " + again.error());
    fuzz::expect(*again == e, "an episode changed on a write and a read back");
  }
  constexpr std::size_t kShown = 200;
  auto listed = ep::list_episodes(dir, kShown);
  if (!listed) fuzz::broken("the page's list does not read: " + listed.error());
  fuzz::expect(listed->size() == std::min(kShown, alone.size()), "the page's list lost episodes of the day");
  if (!alone.empty()) {
    auto one = ep::get_episode(dir, alone.front().id);
    if (!one) fuzz::broken("an episode does not read by its id: " + one.error());
    fuzz::expect(one->has_value(), "an episode the list holds is not found by its id");
  }

  // current.json of any content: the capture is still recorded.
  fresh_store(dir);
  std::ofstream(ep::episodes_dir(dir) / ep::kCurrentFile, std::ios::binary) << text;
  tr::TotalRecallEvent event;
  event.id = "tr_1797660000000_0badf00d";
  event.timestamp_ms = 1797660000000;
  event.app = "WeChat";
  event.conversation_key = "wechat:Project group";
  event.screenshot_path = "memory/.total-recall/assets/2026-12-19/tr_1797660000000_0badf00d.jpg";
  event.thumb_path = "memory/.total-recall/thumbs/2026-12-19/tr_1797660000000_0badf00d.jpg";
  if (auto st = tr::timeline::append_event(dir, event); !st) fuzz::broken("an event does not append: " + st.error());
  auto update = ep::record_event(dir, event);
  if (!update) fuzz::broken("a capture after a current.json of any content is lost: " + update.error());
  fuzz::expect(std::count(update->episode.event_ids.begin(), update->episode.event_ids.end(), event.id) == 1,
               "the capture's episode does not hold it once");
  return 0;
}
