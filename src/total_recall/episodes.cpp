#include "total_recall/episodes.hpp"

#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <system_error>

#include <fmt/core.h>

#include "base/fs_util.hpp"
#include "base/json_input.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "config/json_node.hpp"
#include "total_recall/segments.hpp"

namespace total_recall::episodes {
namespace fs = std::filesystem;
namespace rec = config::record;
using config::json::Node;

const rec::Record<StoredEpisode>& describe(rec::Tag<StoredEpisode>) {
  using S = StoredEpisode;
  return rec::described<S>("StoredEpisode", [](auto& r) {
    r.field("id", &S::id);
    r.field("activity_key", &S::activity_key);
    r.field("app", &S::app);
    r.field("start_ms", &S::start_ms);
    r.field("end_ms", &S::end_ms);
    r.field("event_ids", &S::event_ids);
    r.field("status", &S::status);
    r.field("closed_reason", &S::closed_reason).or_default().omit_if_absent();
    r.field("run_id", &S::run_id).or_default().omit_if_absent();
    r.field("summary_uri", &S::summary_uri).or_default().omit_if_absent();
  });
}

const rec::Record<ClosedEpisodeSummary>& describe(rec::Tag<ClosedEpisodeSummary>) {
  using S = ClosedEpisodeSummary;
  return rec::described<S>("ClosedEpisodeSummary", [](auto& r) {
    r.field("id", &S::id);
    r.field("status", &S::status);
    r.field("closed_reason", &S::closed_reason).omit_if_absent();
    r.field("end_ms", &S::end_ms);
  });
}

namespace {

// The forms that carry an episode write its stored form and add their own
// keys around it, so that every form keeps the stored keys and order.
config::json::Member member(std::string key, Node value) {
  config::json::Member m;
  m.key = std::move(key);
  m.value = std::move(value);
  return m;
}

// The stored form with "events" after "event_ids", each in the event log's form.
Node episode_node(const TotalRecallEpisode& e) {
  Node node = rec::to_node(static_cast<const StoredEpisode&>(e));
  Node events;
  events.kind = config::json::Kind::Array;
  auto& items = events.mutable_items();
  for (const auto& ev : e.events) items.push_back(event_to_node(ev));
  auto& members = node.mutable_members();
  auto at = std::find_if(members.begin(), members.end(), [](const auto& m) { return m.key == "event_ids"; });
  members.insert(at == members.end() ? at : at + 1, member("events", std::move(events)));
  return node;
}

// One day file: its episodes, and the lines that did not read, kept as they were.
struct DayFile {
  std::vector<StoredEpisode> episodes;
  std::vector<std::string> kept_lines;
};

// A day holds the episodes that began on it; only a broken file comes near this.
constexpr std::size_t kDayFileMaxBytes = json_input::kHistoryFile.max_bytes;

Result<DayFile> read_day_file(const fs::path& path) {
  DayFile out;
  auto text = fs_util::read_file_if_exists(path, kDayFileMaxBytes);
  if (!text) return fail(text.error());
  if (!*text) return out;
  std::string_view rest = **text;
  std::size_t number = 0;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (unicode_text::trim(line).empty()) continue;
    // A line that does not read (cut by a crash, not UTF-8) costs only itself.
    auto episode = rec::from_text<StoredEpisode>(line);
    if (!episode) {
      if (first_report(fmt::format("{}:{}:{:x}", path.string(), number, std::hash<std::string_view>{}(line)))) {
        logging::warn("[TotalRecall] passed over unreadable episode line {}:{}: {}", path.filename().string(), number,
                      episode.error());
      }
      out.kept_lines.emplace_back(line);
      continue;
    }
    out.episodes.push_back(std::move(*episode));
  }
  return out;
}

Result<std::vector<fs::path>> day_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(ec.message());
    if (it->path().extension() == ".jsonl" && it->is_regular_file(ec)) out.push_back(it->path());
  }
  if (ec) return fail(ec.message());
  std::sort(out.begin(), out.end());
  return out;
}

Status make_dir(const fs::path& config_dir) {
  if (auto st = make_store_dir(total_recall_root(config_dir)); !st) return st;
  return make_store_dir(episodes_dir(config_dir));
}

void sort_by_start(std::vector<StoredEpisode>& list) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.start_ms < b.start_ms; });
}

Status write_day_file(const fs::path& path, std::vector<StoredEpisode> list, const std::vector<std::string>& kept) {
  sort_by_start(list);
  std::string text;
  for (const auto& e : list) text += rec::to_compact(e) + "\n";
  for (const auto& line : kept) text += line + "\n";
  return write_store_file(path, text);
}

fs::path day_file_path(const fs::path& config_dir, std::int64_t start_ms) {
  return episodes_dir(config_dir) / (local_date_string(start_ms) + ".jsonl");
}

Status upsert_episode(const fs::path& config_dir, const StoredEpisode& episode) {
  if (auto st = make_dir(config_dir); !st) return st;
  const fs::path path = day_file_path(config_dir, episode.start_ms);
  auto day = read_day_file(path);
  if (!day) return fail(day.error());
  auto it = std::find_if(day->episodes.begin(), day->episodes.end(), [&](const auto& e) { return e.id == episode.id; });
  if (it != day->episodes.end()) {
    *it = episode;
  } else {
    day->episodes.push_back(episode);
  }
  return write_day_file(path, std::move(day->episodes), day->kept_lines);
}

Status write_current_episode(const fs::path& config_dir, const StoredEpisode& episode) {
  if (auto st = make_dir(config_dir); !st) return st;
  return write_store_file(episodes_dir(config_dir) / kCurrentFile, rec::to_compact(episode));
}

Status remove_current_episode(const fs::path& config_dir) {
  if (auto removed = remove_store_file(episodes_dir(config_dir) / kCurrentFile); !removed) return fail(removed.error());
  return {};
}

// The open episode with the latest end (the later of equals).
const StoredEpisode* latest_open(const std::vector<StoredEpisode>& list) {
  const StoredEpisode* best = nullptr;
  for (const auto& e : list) {
    if (e.status == kStatusOpen && (!best || e.end_ms >= best->end_ms)) best = &e;
  }
  return best;
}

Status refresh_current_episode(const fs::path& config_dir, const std::vector<StoredEpisode>& list) {
  if (const StoredEpisode* open = latest_open(list)) return write_current_episode(config_dir, *open);
  return remove_current_episode(config_dir);
}

// current.json, or none when missing; one that does not read is moved aside.
Result<std::optional<StoredEpisode>> read_current(const fs::path& config_dir) {
  const fs::path path = episodes_dir(config_dir) / kCurrentFile;
  auto text = fs_util::read_file_if_exists(path, kDayFileMaxBytes);
  if (!text) return fail(text.error());
  if (!*text) return std::optional<StoredEpisode>{};
  auto parsed = unicode_text::is_valid_utf8(**text) ? rec::from_text<StoredEpisode>(**text)
                                                    : Result<StoredEpisode>(fail("stream did not contain valid UTF-8"));
  if (parsed) return std::optional<StoredEpisode>(std::move(*parsed));
  const std::string aside = fmt::format("{}.unreadable-{}", kCurrentFile, timeline::now_ms());
  if (auto moved = move_store_file_aside(path, aside); !moved) return fail(moved.error());
  logging::warn("[TotalRecall] moved aside unreadable current episode: {}", parsed.error());
  return std::optional<StoredEpisode>{};
}

Status rewrite_all_episodes(const fs::path& config_dir, const std::vector<StoredEpisode>& list) {
  if (auto st = make_dir(config_dir); !st) return st;
  auto files = day_files(episodes_dir(config_dir));
  if (!files) return fail(files.error());
  std::map<std::string, std::vector<std::string>> kept;  // by file name
  for (const auto& file : *files) {
    auto day = read_day_file(file);
    if (!day) return fail(day.error());
    if (!day->kept_lines.empty()) kept[file.filename().string()] = std::move(day->kept_lines);
  }
  std::map<std::string, std::vector<StoredEpisode>> by_file;
  for (const auto& e : list) by_file[local_date_string(e.start_ms) + ".jsonl"].push_back(e);
  for (const auto& [name, lines] : kept) by_file.try_emplace(name);
  // New files first, then the stale ones removed: a crash in between leaves
  // duplicates to read, never a lost episode.
  for (auto& [name, episodes] : by_file) {
    auto it = kept.find(name);
    static const std::vector<std::string> none;
    if (auto st =
            write_day_file(episodes_dir(config_dir) / name, std::move(episodes), it == kept.end() ? none : it->second);
        !st) {
      return st;
    }
  }
  for (const auto& file : *files) {
    if (by_file.contains(file.filename().string())) continue;
    if (auto removed = remove_store_file(file); !removed) return fail(removed.error());
  }
  return refresh_current_episode(config_dir, list);
}

// What a day file's text can hold of the ends of its episodes: the largest
// integer after an "end_ms" key anywhere in it, which no record's end can
// exceed. None when a record could hide its end from this search: a key
// spelt with an escape, an end that is not a plain integer, a record in its
// array form.
std::optional<std::int64_t> end_bound(std::string_view text) {
  constexpr std::string_view kKey = "\"end_ms\"";
  if (text.find("\\u") != std::string_view::npos) return std::nullopt;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  for (std::size_t line = 0; line < text.size();) {
    std::size_t i = line;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) ++i;
    if (i < text.size() && text[i] == '[') return std::nullopt;
    const auto next = text.find('\n', line);
    line = next == std::string_view::npos ? text.size() : next + 1;
  }
  std::int64_t best = std::numeric_limits<std::int64_t>::min();
  // memmem rather than find: find stops at every quote of the text, and a
  // day's text is mostly quotes.
  auto find_key = [&](std::size_t from) {
    const void* hit = ::memmem(text.data() + from, text.size() - from, kKey.data(), kKey.size());
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : std::string_view::npos;
  };
  for (auto at = find_key(0); at != std::string_view::npos; at = find_key(at + kKey.size())) {
    std::size_t i = at + kKey.size();
    while (i < text.size() && blank(text[i])) ++i;
    if (i >= text.size() || text[i] != ':') continue;  // a value, not a key
    ++i;
    while (i < text.size() && blank(text[i])) ++i;
    std::size_t j = i < text.size() && text[i] == '-' ? i + 1 : i;
    const std::size_t digits = j;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    if (j == digits || (j < text.size() && (text[j] == '.' || text[j] == 'e' || text[j] == 'E'))) return std::nullopt;
    std::int64_t value = 0;
    auto [p, ec] = std::from_chars(text.data() + i, text.data() + j, value);
    if (ec != std::errc() || p != text.data() + j) return std::nullopt;
    best = std::max(best, value);
  }
  return best;
}

// What the listing remembers of a day file: how late its episodes can end.
struct DayBound {
  std::optional<std::int64_t> latest_end;  // none: unknown
};

Result<DayBound> read_day_bound(const fs::path& path) {
  auto text = fs_util::read_file(path, kDayFileMaxBytes);
  if (!text) return fail(text.error());
  return DayBound{end_bound(*text)};
}

bool is_day_file_name(std::string_view name) { return name.ends_with(".jsonl"); }

// The stored episodes that can be among the `limit` with the latest ends, in
// stored order: the day files are read latest bound first, and no further
// once no unread file can hold an end that would make the cut.
Result<std::vector<StoredEpisode>> latest_episodes(const fs::path& config_dir, std::size_t limit)
    REQUIRES(store_mutex()) {
  const fs::path dir = episodes_dir(config_dir);
  auto bounds = summaries_of<DayBound>(dir).refresh(dir, false, is_day_file_name, read_day_bound);
  if (!bounds) return fail(bounds.error());
  struct File {
    std::size_t order;
    std::string name;
    std::optional<std::int64_t> bound;
  };
  std::vector<File> files;
  for (const auto& [name, entry] : **bounds) {
    if (!entry.summary) return fail(entry.summary.error());
    files.push_back({files.size(), name, entry.summary->latest_end});
  }
  std::stable_sort(files.begin(), files.end(), [](const File& a, const File& b) {
    if (!a.bound || !b.bound) return !a.bound && b.bound;
    return *a.bound > *b.bound;
  });
  std::vector<std::pair<std::size_t, std::vector<StoredEpisode>>> read;
  std::vector<std::int64_t> ends;
  for (const auto& file : files) {
    if (ends.size() >= limit && file.bound) {
      std::vector<std::int64_t> top = ends;
      std::nth_element(top.begin(), top.begin() + static_cast<std::ptrdiff_t>(limit - 1), top.end(),
                       std::greater<>());
      if (*file.bound < top[limit - 1]) break;
    }
    auto day = read_day_file(dir / file.name);
    if (!day) return fail(day.error());
    for (const auto& e : day->episodes) ends.push_back(e.end_ms);
    read.emplace_back(file.order, std::move(day->episodes));
  }
  std::sort(read.begin(), read.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<StoredEpisode> out;
  for (auto& [order, episodes] : read) std::move(episodes.begin(), episodes.end(), std::back_inserter(out));
  return out;
}

bool migrated(const fs::path& config_dir) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(episodes_dir(config_dir) / kMarkerFile, ec));
}

std::int64_t parse_i64(std::string_view text, bool& ok) {
  ok = false;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::int64_t value = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  ok = ec == std::errc() && p == text.data() + text.size();
  return value;
}

}  // namespace

fs::path episodes_dir(const fs::path& config_dir) { return total_recall_root(config_dir) / "episodes"; }

std::string local_date_string(std::int64_t timestamp_ms) { return timeline::local_date_string(timestamp_ms); }

std::string episode_to_json(const TotalRecallEpisode& episode) {
  return rec::write_compact_node(episode_node(episode));
}

std::string snapshot_to_json(const TotalRecallEpisode& episode) {
  Node node;
  node.kind = config::json::Kind::Object;
  node.mutable_members() = {member("kind", Node::string_value("snapshot")), member("episode", episode_node(episode))};
  return rec::write_compact_node(node);
}

// The stored form with its "id" as "episode_id", after "kind" and before the event.
std::string update_to_json(const EpisodeEventUpdate& u) {
  Node node = rec::to_node(u.episode);
  auto& members = node.mutable_members();
  for (auto& m : members) {
    if (m.key == "id") m.key = "episode_id";
  }
  members.insert(members.begin(), member("kind", Node::string_value("event")));
  members.push_back(member("event", event_to_node(u.event)));
  if (u.closed_episode) members.push_back(member("closed_episode", rec::to_node(*u.closed_episode)));
  return rec::write_compact_node(node);
}

Result<std::vector<StoredEpisode>> read_all_episodes(const fs::path& config_dir) {
  rt::RecursiveLock lock(store_mutex());
  auto files = day_files(episodes_dir(config_dir));
  if (!files) return fail(files.error());
  std::vector<StoredEpisode> all;
  for (const auto& file : *files) {
    auto day = read_day_file(file);
    if (!day) return fail(day.error());
    std::move(day->episodes.begin(), day->episodes.end(), std::back_inserter(all));
  }
  return all;
}

Result<EpisodeEventUpdate> record_event(const fs::path& config_dir, const TotalRecallEvent& event) {
  rt::RecursiveLock lock(store_mutex());
  const std::string key = segments::activity_key(event);
  // current.json names what a capture changes; only without it are the day
  // files searched for the open episode.
  auto current_file = read_current(config_dir);
  if (!current_file) return fail(current_file.error());
  std::optional<StoredEpisode> current = std::move(*current_file);
  if (!current) {
    auto all = read_all_episodes(config_dir);
    if (!all) return fail(all.error());
    if (const StoredEpisode* open = latest_open(*all)) current = *open;
  }
  EpisodeEventUpdate update;
  if (current && (current->activity_key != key || segments::is_segment_boundary(event, current->end_ms))) {
    current->status = kStatusClosed;
    current->closed_reason = std::string(kReasonBoundary);
    if (auto st = upsert_episode(config_dir, *current); !st) return fail(st.error());
    if (auto st = remove_current_episode(config_dir); !st) return fail(st.error());
    update.closed_episode = ClosedEpisodeSummary{current->id, current->status, current->closed_reason, current->end_ms};
    current.reset();
  }
  if (!current) {
    StoredEpisode fresh;
    fresh.id = key + ":" + std::to_string(event.timestamp_ms);
    fresh.activity_key = key;
    fresh.app = event.app;
    fresh.start_ms = fresh.end_ms = event.timestamp_ms;
    fresh.status = kStatusOpen;
    current = std::move(fresh);
  }
  if (std::find(current->event_ids.begin(), current->event_ids.end(), event.id) == current->event_ids.end()) {
    current->event_ids.push_back(event.id);
  }
  current->end_ms = event.timestamp_ms;
  if (auto st = upsert_episode(config_dir, *current); !st) return fail(st.error());
  if (auto st = write_current_episode(config_dir, *current); !st) return fail(st.error());
  update.episode = std::move(*current);
  update.event = event;
  return update;
}

namespace {

template <class Change>
Status change_episode(const fs::path& config_dir, std::string_view id, Change change) {
  rt::RecursiveLock lock(store_mutex());
  auto all = read_all_episodes(config_dir);
  if (!all) return fail(all.error());
  auto it = std::find_if(all->begin(), all->end(), [&](const auto& e) { return e.id == id; });
  if (it == all->end()) return {};
  change(*it);
  if (auto st = upsert_episode(config_dir, *it); !st) return st;
  return refresh_current_episode(config_dir, *all);
}

}  // namespace

Status close_episode(const fs::path& config_dir, std::string_view id, std::string_view reason) {
  return change_episode(config_dir, id, [&](StoredEpisode& e) {
    if (e.status == kStatusOpen) e.status = kStatusClosed;
    e.closed_reason = std::string(reason);
  });
}

Status mark_episode_learning(const fs::path& config_dir, std::string_view id, std::string_view status,
                             std::optional<std::string> run_id, std::optional<std::string> summary_uri) {
  return change_episode(config_dir, id, [&](StoredEpisode& e) {
    e.status = std::string(status);
    if (run_id) e.run_id = std::move(run_id);
    if (summary_uri) e.summary_uri = std::move(summary_uri);
  });
}

namespace {

// The view of `episode` with `events`, the ones found of its ids.
TotalRecallEpisode view_of(StoredEpisode episode, std::vector<TotalRecallEvent> events) {
  TotalRecallEpisode view;
  view.events = std::move(events);
  auto earlier = [](const TotalRecallEvent& a, const TotalRecallEvent& b) {
    return a.timestamp_ms != b.timestamp_ms ? a.timestamp_ms < b.timestamp_ms : a.id < b.id;
  };
  // Found in the order of its ids, which is mostly their time order already.
  if (!std::is_sorted(view.events.begin(), view.events.end(), earlier)) {
    std::sort(view.events.begin(), view.events.end(), earlier);
  }
  if (!view.events.empty()) {
    const bool same = std::equal(episode.event_ids.begin(), episode.event_ids.end(), view.events.begin(),
                                 view.events.end(), [](const std::string& id, const auto& e) { return id == e.id; });
    if (!same) {
      episode.event_ids.clear();
      for (const auto& e : view.events) episode.event_ids.push_back(e.id);
    }
    episode.start_ms = std::min(view.events.front().timestamp_ms, episode.start_ms);
    episode.end_ms = std::max(view.events.back().timestamp_ms, episode.end_ms);
  }
  static_cast<StoredEpisode&>(view) = std::move(episode);
  return view;
}

// The views of `episodes`, in their order, with the events the timeline has
// of their ids: of two events with one id the older. Each event is moved
// into the last view that shows it and copied into any before, so a page's
// list of thousands copies none.
Result<std::vector<TotalRecallEpisode>> views_of(const fs::path& config_dir, std::vector<StoredEpisode> episodes) {
  std::vector<std::string_view> ids;
  for (const auto& e : episodes) ids.insert(ids.end(), e.event_ids.begin(), e.event_ids.end());
  auto copies = timeline::find_oldest_copies(config_dir, ids);
  if (!copies) return fail(copies.error());
  constexpr std::size_t kNone = timeline::OldestCopies::kNone;
  std::vector<std::size_t> uses(copies->events.size(), 0);
  for (std::size_t i : copies->of_id) {
    if (i != kNone) ++uses[i];
  }
  std::vector<TotalRecallEpisode> out;
  out.reserve(episodes.size());
  std::size_t position = 0;
  for (auto& episode : episodes) {
    std::vector<TotalRecallEvent> found;
    found.reserve(episode.event_ids.size());
    for (std::size_t j = 0; j < episode.event_ids.size(); ++j) {
      const std::size_t i = copies->of_id[position++];
      if (i == kNone) continue;
      if (--uses[i] == 0) {
        found.push_back(std::move(copies->events[i]));
      } else {
        found.push_back(copies->events[i]);
      }
    }
    out.push_back(view_of(std::move(episode), std::move(found)));
  }
  return out;
}

}  // namespace

Result<std::optional<TotalRecallEpisode>> get_episode(const fs::path& config_dir, std::string_view id) {
  rt::RecursiveLock lock(store_mutex());
  auto all = load_episodes(config_dir);
  if (!all) return fail(all.error());
  auto it = std::find_if(all->begin(), all->end(), [&](const auto& e) { return e.id == id; });
  if (it == all->end()) return std::optional<TotalRecallEpisode>{};
  std::vector<StoredEpisode> one;
  one.push_back(std::move(*it));
  auto views = views_of(config_dir, std::move(one));
  if (!views) return fail(views.error());
  return std::optional(std::move(views->front()));
}

Result<std::vector<TotalRecallEpisode>> list_episodes(const fs::path& config_dir, std::size_t limit) {
  rt::RecursiveLock lock(store_mutex());
  // The page asks for the latest few: once the older data has its episodes,
  // only the days that can hold them are read, and only their events.
  auto all = limit > 0 && migrated(config_dir) ? latest_episodes(config_dir, limit) : load_episodes(config_dir);
  if (!all) return fail(all.error());
  std::stable_sort(all->begin(), all->end(), [](const auto& a, const auto& b) { return a.end_ms > b.end_ms; });
  if (limit > 0 && all->size() > limit) all->resize(limit);
  return views_of(config_dir, std::move(*all));
}

Result<std::optional<std::vector<std::string>>> delete_episode(const fs::path& config_dir, std::string_view id) {
  rt::RecursiveLock lock(store_mutex());
  auto all = load_episodes(config_dir);
  if (!all) return fail(all.error());
  auto it = std::find_if(all->begin(), all->end(), [&](const auto& e) { return e.id == id; });
  if (it == all->end()) return std::optional<std::vector<std::string>>{};
  std::vector<std::string> ids = std::move(it->event_ids);
  all->erase(it);
  if (auto st = rewrite_all_episodes(config_dir, *all); !st) return fail(st.error());
  return std::optional(std::move(ids));
}

// --- the one-time migration ---

Result<std::vector<StoredEpisode>> load_episodes(const fs::path& config_dir) {
  rt::RecursiveLock lock(store_mutex());
  auto all = read_all_episodes(config_dir);
  if (!all) return fail(all.error());
  const fs::path marker = episodes_dir(config_dir) / kMarkerFile;
  if (migrated(config_dir)) return all;
  std::set<std::string> claimed;
  for (const auto& e : *all) claimed.insert(e.event_ids.begin(), e.event_ids.end());
  auto migrated = migrate_legacy_episodes(config_dir, claimed);
  if (!migrated) return fail(migrated.error());
  if (!migrated->empty()) {
    std::set<std::string> seen;
    for (const auto& e : *all) seen.insert(e.id);
    for (auto& e : *migrated) {
      if (seen.insert(e.id).second) all->push_back(std::move(e));
    }
    if (auto st = rewrite_all_episodes(config_dir, *all); !st) return fail(st.error());
  }
  if (auto st = make_dir(config_dir); !st) return fail(st.error());
  if (auto st = write_store_file(marker, "{\"version\":1}\n"); !st) return fail(st.error());
  return all;
}

namespace {

struct LegacySummaryEntry {
  std::string episode_id;
  std::string stem;
  std::int64_t start_ms = 0;
};

struct RunInputStats {
  std::optional<std::uint64_t> events_total;
};
struct RunSnapshot {
  std::optional<std::string> run_id;
  std::optional<std::string> status;
  std::optional<std::string> summary_uri;
  std::optional<RunInputStats> input_stats;
};

}  // namespace
}  // namespace total_recall::episodes

namespace total_recall::episodes {
namespace {

const rec::Record<RunInputStats>& describe(rec::Tag<RunInputStats>) {
  return rec::described<RunInputStats>(
      "RunInputStats", [](auto& r) { r.field("events_total", &RunInputStats::events_total).or_default(); });
}
const rec::Record<RunSnapshot>& describe(rec::Tag<RunSnapshot>) {
  using S = RunSnapshot;
  return rec::described<S>("RunSnapshot", [](auto& r) {
    r.field("run_id", &S::run_id).or_default();
    r.field("status", &S::status).or_default();
    r.field("summary_uri", &S::summary_uri).or_default();
    r.field("input_stats", &S::input_stats).or_default();
  });
}

std::optional<std::string> front_matter_episode_id(std::string_view text) {
  bool inside = false;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = unicode_text::trim(line);
    if (line == "---") {
      if (inside) return std::nullopt;
      inside = true;
      continue;
    }
    if (!inside || !line.starts_with("episode_id:")) continue;
    std::string_view value = unicode_text::trim(line.substr(11));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<StoredEpisode>> migrate_legacy_episodes(const fs::path& config_dir, std::set<std::string>& claimed) {
  auto events = timeline::list_events(config_dir, 0);
  if (!events) return fail(events.error());
  std::vector<StoredEpisode> out;
  if (events->empty()) return out;
  const fs::path agent = total_recall_root(config_dir) / "agent";
  std::vector<LegacySummaryEntry> entries;
  std::error_code ec;
  if (fs::is_directory(agent / "summaries", ec)) {
    fs::directory_iterator it(agent / "summaries", ec);
    if (ec) return fail(ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail(ec.message());
      if (it->path().extension() != ".md") continue;
      const std::string stem = it->path().stem().string();
      if (!unicode_text::is_valid_utf8(stem)) continue;
      auto text = fs_util::read_file(it->path(), json_input::kMemoryFile.max_bytes);
      if (!text) return fail(text.error());
      auto id = front_matter_episode_id(*text);
      if (!id) continue;
      const auto colon = id->rfind(':');
      if (colon == std::string::npos) continue;
      bool ok = false;
      const std::int64_t start = parse_i64(std::string_view(*id).substr(colon + 1), ok);
      if (!ok) continue;
      entries.push_back({*id, stem, start});
    }
    if (ec) return fail(ec.message());
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.start_ms != b.start_ms ? a.start_ms < b.start_ms : a.episode_id < b.episode_id;
  });
  for (const auto& entry : entries) {
    std::optional<RunSnapshot> run;
    if (auto text = fs_util::read_file_if_exists(agent / "runs" / (entry.stem + ".json"),
                                                 json_input::kHistoryFile.max_bytes);
        text && *text) {
      if (auto parsed = rec::from_text<RunSnapshot>(**text)) run = std::move(*parsed);
    }
    const auto colon = entry.episode_id.rfind(':');
    const std::string key = colon == std::string::npos ? entry.episode_id : entry.episode_id.substr(0, colon);
    std::vector<const TotalRecallEvent*> taken;
    for (const auto& e : *events) {
      if (e.timestamp_ms >= entry.start_ms && !claimed.contains(e.id) && segments::activity_key(e) == key) {
        taken.push_back(&e);
      }
    }
    std::sort(taken.begin(), taken.end(), [](const auto* a, const auto* b) {
      return a->timestamp_ms != b->timestamp_ms ? a->timestamp_ms < b->timestamp_ms : a->id < b->id;
    });
    const std::uint64_t limit =
        run && run->input_stats && run->input_stats->events_total ? *run->input_stats->events_total : 0;
    if (limit > 0 && taken.size() > limit) taken.resize(limit);
    if (taken.empty()) continue;
    StoredEpisode episode;
    episode.id = entry.episode_id;
    episode.activity_key = key;
    episode.app = taken.front()->app;
    episode.start_ms = entry.start_ms;
    episode.end_ms = taken.back()->timestamp_ms;
    for (const auto* e : taken) {
      episode.event_ids.push_back(e->id);
      claimed.insert(e->id);
    }
    episode.status = run && run->status ? *run->status : "completed";
    episode.closed_reason = "legacy_learning_artifact";
    if (run) episode.run_id = run->run_id;
    episode.summary_uri =
        run && run->summary_uri ? *run->summary_uri : fmt::format("recall://summary/{}.md", entry.stem);
    out.push_back(std::move(episode));
  }
  std::vector<TotalRecallEvent> rest;
  for (const auto& e : *events) {
    if (!claimed.contains(e.id)) rest.push_back(e);
  }
  for (auto& segment : segments::build_activity_segments(std::move(rest))) {
    StoredEpisode episode;
    episode.id = segment.id;
    episode.activity_key = segment.activity_key;
    episode.app = segment.app;
    episode.start_ms = segment.start_ms;
    episode.end_ms = segment.end_ms;
    for (const auto& e : segment.events) {
      episode.event_ids.push_back(e.id);
      claimed.insert(e.id);
    }
    episode.status = kStatusClosed;
    episode.closed_reason = "legacy_backfill";
    out.push_back(std::move(episode));
  }
  sort_by_start(out);
  return out;
}

}  // namespace total_recall::episodes
