#include "total_recall/timeline.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>
#include <charconv>
#include <map>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <set>
#include <system_error>

#include <fmt/core.h>

#include "base/fs_util.hpp"
#include "base/json_input.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "config/json_node.hpp"
#include "total_recall/learning_files.hpp"

namespace total_recall {
namespace fs = std::filesystem;
namespace rec = config::record;

Result<fs::path> prepare_user_visible_total_recall_dir(const fs::path& config_dir) {
  const fs::path root = total_recall_root(config_dir);
  for (const char* name : {"assets", "thumbs", "events"}) {
    // The root first, so that it is owner-only too.
    if (auto st = make_store_dir(root); !st) return fail(fmt::format(fmt::runtime(kCreateDirFailed), st.error()));
    if (auto st = make_store_dir(root / name); !st) {
      return fail(fmt::format(fmt::runtime(kCreateDirFailed), st.error()));
    }
  }
  return root;
}

const rec::Record<TotalRecallEvent>& describe(rec::Tag<TotalRecallEvent>) {
  using S = TotalRecallEvent;
  return rec::described<S>("TotalRecallEvent", [](auto& r) {
    r.field("id", &S::id);
    r.field("timestamp_ms", &S::timestamp_ms);
    r.field("trigger", &S::trigger);
    r.field("app", &S::app);
    r.field("window", &S::window).omit_if_absent();
    r.field("conversation_key", &S::conversation_key).omit_if_absent();
    r.field("screenshot_path", &S::screenshot_path);
    r.field("thumb_path", &S::thumb_path);
    r.field("width", &S::width);
    r.field("height", &S::height);
    r.field("file_size", &S::file_size);
    r.field("diff_score", &S::diff_score).omit_if_absent();
    r.field("frame_hash", &S::frame_hash).omit_if_absent();
    r.field("capture_role", &S::capture_role).or_default();
    r.field("draft_related", &S::draft_related);
    r.field("skip_reason", &S::skip_reason).omit_if_absent();
  });
}

config::json::Node event_to_node(const TotalRecallEvent& event) {
  config::json::Node node = rec::to_node(event);
  if (event.capture_role.empty()) {
    auto& members = node.mutable_members();
    std::erase_if(members, [](const config::json::Member& m) { return m.key == "capture_role"; });
  }
  return node;
}

std::string event_to_json(const TotalRecallEvent& event) { return rec::write_compact_node(event_to_node(event)); }

Result<TotalRecallEvent> event_from_json(std::string_view text) { return rec::from_text<TotalRecallEvent>(text); }

}  // namespace total_recall

namespace total_recall::timeline {
namespace fs = std::filesystem;
namespace rec = config::record;
namespace {

constexpr std::string_view kEventsFolder = "events";
// A day file holds one day of captures; only a broken one comes near this.
constexpr std::size_t kDayFileMaxBytes = json_input::kHistoryFile.max_bytes;
constexpr std::string_view kDayFileExtension = ".jsonl";

// --- calendar dates, as the day files are named ---

struct CivilDate {
  int year = 1970;
  int month = 1;
  int day = 1;
  auto operator<=>(const CivilDate&) const = default;
};

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// As strftime's "%Y-%m-%d" writes it: the year without padding.
std::string date_name(const CivilDate& d) { return fmt::format("{}-{:02}-{:02}", d.year, d.month, d.day); }

// The date a day file's stem names, only in the form date_name writes.
std::optional<CivilDate> parse_date_name(std::string_view stem) {
  const auto second = stem.rfind('-');
  if (second == std::string_view::npos || second == 0) return std::nullopt;
  const auto first = stem.rfind('-', second - 1);
  if (first == std::string_view::npos || first == 0) return std::nullopt;
  CivilDate d;
  auto number = [](std::string_view text, int& out) {
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && p == text.data() + text.size();
  };
  if (!number(stem.substr(0, first), d.year) || !number(stem.substr(first + 1, second - first - 1), d.month) ||
      !number(stem.substr(second + 1), d.day)) {
    return std::nullopt;
  }
  if (d.year < -9999 || d.year > 9999 || d.month < 1 || d.month > 12 || d.day < 1 ||
      d.day > days_in_month(d.year, d.month) || date_name(d) != stem) {
    return std::nullopt;
  }
  return d;
}

std::optional<std::tm> local_tm(std::int64_t timestamp_ms) {
  std::int64_t seconds = timestamp_ms / 1000;
  if (timestamp_ms % 1000 < 0) --seconds;  // floor division
  if (seconds < std::numeric_limits<std::time_t>::min() || seconds > std::numeric_limits<std::time_t>::max()) {
    return std::nullopt;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return std::nullopt;
  // Years beyond four digits are no calendar date a day file can name.
  if (tm.tm_year + 1900 > 9999 || tm.tm_year + 1900 < -9999) return std::nullopt;
  return tm;
}

std::string format_date(const std::tm& tm) {
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The local date of a time; today for one no calendar can hold.
CivilDate local_date(std::int64_t timestamp_ms) {
  auto tm = local_tm(timestamp_ms);
  if (!tm) tm = local_tm(now_ms());
  if (!tm) return {};
  return {tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday};
}

// --- day files ---

void log_unreadable_line(const fs::path& path, std::size_t number, std::string_view line, const std::string& why) {
  if (first_report(fmt::format("{}:{}:{:x}", path.string(), number, std::hash<std::string_view>{}(line)))) {
    logging::warn("[TotalRecall] passed over unreadable timeline line {}:{}: {}", path.filename().string(), number,
                  why);
  }
}

// Calls `each(line, event)` for every line of a day file that is not blank,
// in file order, with no event for a line that does not read (not JSON, not
// UTF-8, a key missing): such a line costs only itself, as one cut short by
// a crash must.
template <class Each>
void for_each_day_line(const fs::path& path, std::string_view text, Each&& each) {
  std::size_t start = 0;
  std::size_t number = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (unicode_text::trim(line).empty()) continue;
    auto event = event_from_json(line);
    if (!event) {
      log_unreadable_line(path, number, line, event.error());
      each(line, std::optional<TotalRecallEvent>());
      continue;
    }
    each(line, std::optional<TotalRecallEvent>(std::move(*event)));
  }
}

Result<std::optional<std::string>> read_day_bytes(const fs::path& path) {
  return fs_util::read_file_if_exists(path, kDayFileMaxBytes);
}

// A day file's lines: each either an event or a line kept as it was.
struct DayLine {
  std::string text;
  std::optional<TotalRecallEvent> event;
};

Result<std::vector<DayLine>> read_day_lines(const fs::path& path) {
  auto bytes = read_day_bytes(path);
  if (!bytes) return fail(bytes.error());
  std::vector<DayLine> out;
  if (!*bytes) return out;
  for_each_day_line(path, **bytes, [&](std::string_view line, std::optional<TotalRecallEvent> event) {
    out.push_back({std::string(line), std::move(event)});
  });
  return out;
}

bool is_day_file_name(std::string_view name) { return name.ends_with(kDayFileExtension); }

// The day files of the folder, by name.
Result<std::vector<fs::path>> day_files(const fs::path& dir) {
  auto names = list_files(dir);
  if (!names) return fail(names.error());
  std::sort(names->begin(), names->end());
  std::vector<fs::path> out;
  for (const auto& name : *names) {
    if (is_day_file_name(name)) out.push_back(dir / name);
  }
  return out;
}

// The day files named by a date, by date.
Result<std::map<CivilDate, fs::path>> dated_day_files(const fs::path& dir) {
  auto files = day_files(dir);
  if (!files) return fail(files.error());
  std::map<CivilDate, fs::path> out;
  for (auto& file : *files) {
    if (auto date = parse_date_name(file.stem().string())) out.emplace(*date, std::move(file));
  }
  return out;
}

void sort_and_limit(std::vector<TotalRecallEvent>& events, std::size_t limit) {
  // Their places are sorted and each event moved about once, in place: an
  // event is a dozen fields, a sort moves each many times, and its buffer
  // (or a second list) of a few thousand is fresh memory to fault in.
  std::vector<std::size_t> order(events.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return events[a].timestamp_ms > events[b].timestamp_ms; });
  // Place i takes the event at order[i], cycle by cycle; a place done is
  // marked by its own index.
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i] == i) continue;
    TotalRecallEvent held = std::move(events[i]);
    std::size_t at = i;
    while (order[at] != i) {
      const std::size_t from = order[at];
      events[at] = std::move(events[from]);
      order[at] = at;
      at = from;
    }
    events[at] = std::move(held);
    order[at] = at;
  }
  if (limit > 0 && events.size() > limit) events.resize(limit);
}

bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The capture time an event id made by the capture cycle holds ("tr_{ms}_{hex}").
std::optional<std::int64_t> time_of_event_id(std::string_view id) {
  if (!id.starts_with("tr_")) return std::nullopt;
  id.remove_prefix(3);
  const auto underscore = id.find('_');
  if (underscore == std::string_view::npos || underscore == 0) return std::nullopt;
  std::int64_t ms = 0;
  auto [p, ec] = std::from_chars(id.data(), id.data() + underscore, ms);
  if (ec != std::errc() || p != id.data() + underscore) return std::nullopt;
  return ms;
}

// The store-relative names of a resolved path ("assets", "2026-12-19", "x.jpg").
std::optional<fs::path> below_root(const fs::path& config_dir, const fs::path& resolved) {
  const fs::path root = total_recall_root(config_dir);
  return resolved.lexically_relative(root);
}

// --- what the statistics remember of each day file ---

struct DayCounts {
  std::uint64_t events = 0;
  std::uint64_t bytes = 0;
  std::map<std::string, std::uint64_t> by_date;  // events by their local date

  void add(const TotalRecallEvent& e);
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

void DayCounts::add(const TotalRecallEvent& e) {
  ++events;
  bytes = saturating_add(bytes, e.file_size);
  ++by_date[local_date_string(e.timestamp_ms)];
}

// --- which ids each day file holds ---

// A hash of bytes that is the same in every build, as the ids kept on disk
// need (MurmurHash64A, read a word at a time).
std::uint64_t stable_hash(std::string_view bytes) {
  constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995ull;
  constexpr int kShift = 47;
  std::uint64_t h = 0x9747b28cull ^ (bytes.size() * kMul);
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t k;
    std::memcpy(&k, p, 8);
    k *= kMul;
    k ^= k >> kShift;
    k *= kMul;
    h ^= k;
    h *= kMul;
  }
  if (n > 0) {
    std::uint64_t k = 0;
    std::memcpy(&k, p, n);
    h ^= k;
    h *= kMul;
  }
  h ^= h >> kShift;
  h *= kMul;
  h ^= h >> kShift;
  return h;
}

// As hashes: which days hold a copy of an event is known without reading
// them again. Two ids that share a hash cost only the read of a day that
// holds neither.
struct DayIds {
  std::vector<std::uint64_t> hashes;

  static std::uint64_t hash_of(std::string_view id) { return stable_hash(id); }
  void add(std::string_view id) { hashes.push_back(hash_of(id)); }
};

// A list after a start would otherwise read every day file for its ids. So
// each day's ids are also kept on disk, in .ids/<day>.ids below the events
// folder (a folder of their own, so that keeping them leaves the events
// folder's times as they were), with what the day file was when they were
// taken: which file, its size, its times and a hash of its last bytes. They
// stand for the day only while it is that file at that size ending in those
// bytes; otherwise (missing, cut, older, another file's, unreadable) the day
// is read and they are written again. A crash can leave them old or cut,
// never passing for a day they do not describe: a copy is never missed.
constexpr std::string_view kIdsFolder = ".ids";
constexpr std::string_view kIdsMagic = "plv-ids1";
// Read back in another order on another machine, the file is no match.
constexpr std::uint64_t kByteOrder = 0x0102030405060708ull;
constexpr std::size_t kTailBytes = 4096;
// The magic, then byte order, count, device, inode, size, modified, changed
// and tail; then `count` hashes; then the hash of all before it.
constexpr std::size_t kIdsHeaderBytes = 8 + 8 * 8;

// What a day file was when its ids were taken.
struct DaySeal {
  FileStamp stamp;
  std::uint64_t tail = 0;  // stable_hash of its last kTailBytes
};

fs::path ids_path(const fs::path& day) { return day.parent_path() / kIdsFolder / (day.stem().string() + ".ids"); }

std::uint64_t tail_hash(std::string_view bytes) {
  return stable_hash(bytes.substr(bytes.size() - std::min(bytes.size(), kTailBytes)));
}

std::optional<std::uint64_t> tail_hash(int fd, off_t size) {
  char buf[kTailBytes];
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(size), kTailBytes);
  for (std::size_t got = 0; got < n;) {
    const ssize_t r = ::pread(fd, buf + got, n - got, size - static_cast<off_t>(n - got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    got += static_cast<std::size_t>(r);
  }
  return stable_hash(std::string_view(buf, n));
}

std::string encode_ids(const DaySeal& seal, const DayIds& ids) {
  std::string out(kIdsMagic);
  out.reserve(kIdsHeaderBytes + 8 * (ids.hashes.size() + 1));
  auto put = [&](std::uint64_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
  for (std::uint64_t v : {kByteOrder, std::uint64_t{ids.hashes.size()}, std::uint64_t{seal.stamp.device},
                          std::uint64_t{seal.stamp.inode}, static_cast<std::uint64_t>(seal.stamp.size),
                          static_cast<std::uint64_t>(seal.stamp.modified_ns),
                          static_cast<std::uint64_t>(seal.stamp.changed_ns), seal.tail}) {
    put(v);
  }
  for (std::uint64_t h : ids.hashes) put(h);
  put(stable_hash(out));
  return out;
}

// The ids kept for `day` when they stand for it as it is now (`now`, its
// stamp). `buffer` keeps its storage from one day to the next.
std::optional<DayIds> kept_ids(const fs::path& day, const FileStamp& now, std::string& buffer) {
  auto read = fs_util::read_file_into(ids_path(day), buffer, kDayFileMaxBytes);
  if (!read || !*read) return std::nullopt;
  const std::string_view text = buffer;
  if (text.size() < kIdsHeaderBytes + 8 || (text.size() - kIdsHeaderBytes) % 8 != 0 || !text.starts_with(kIdsMagic)) {
    return std::nullopt;
  }
  auto word = [&](std::size_t at) {
    std::uint64_t v;
    std::memcpy(&v, text.data() + at, sizeof v);
    return v;
  };
  const std::size_t count = (text.size() - kIdsHeaderBytes) / 8 - 1;
  if (word(8) != kByteOrder || word(16) != count || word(text.size() - 8) != stable_hash(text.substr(0, text.size() - 8))) {
    return std::nullopt;
  }
  if (word(24) != std::uint64_t{now.device} || word(32) != std::uint64_t{now.inode} ||
      word(40) != static_cast<std::uint64_t>(now.size)) {
    return std::nullopt;
  }
  if (word(48) != static_cast<std::uint64_t>(now.modified_ns) || word(56) != static_cast<std::uint64_t>(now.changed_ns)) {
    // New times on the same bytes (a touch, a copy back that kept the
    // file): its last bytes tell.
    fs_util::UniqueFd fd(::open(day.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    const auto opened = fd.valid() ? file_stamp(fd.get()) : std::nullopt;
    if (!opened || opened->device != now.device || opened->inode != now.inode || opened->size != now.size) {
      return std::nullopt;
    }
    if (tail_hash(fd.get(), now.size) != word(64)) return std::nullopt;
  }
  DayIds ids;
  ids.hashes.resize(count);
  std::memcpy(ids.hashes.data(), text.data() + kIdsHeaderBytes, 8 * count);
  return ids;
}

// Keeps `ids` as the ids of `day` as `seal` has it. A failure costs the next
// list a read of the day, nothing more: it is logged, not returned.
void keep_ids(const fs::path& day, const DaySeal& seal, const DayIds& ids) {
  const fs::path path = ids_path(day);
  const std::string bytes = encode_ids(seal, ids);
  auto st = write_store_file(path, bytes, StoreSync::Unsynced);
  if (!st && first_report("keep ids:" + path.string())) {
    logging::warn("[TotalRecall] cannot keep the ids of {}: {}", day.filename().string(), st.error());
  }
}

// A day's kept ids no longer stand for it. One that cannot be removed is
// refused by its seal on the next read.
void drop_kept_ids(const fs::path& day) { (void)remove_store_file(ids_path(day)); }

// The ids a lookup asks for, by their hashes. A page's list asks for
// thousands and is checked against every day's ids, so they sit in an open
// table by hash, and no id is copied. Each distinct id has a slot (its place
// among them), and each id asked for knows its slot, so that what is found
// is matched to what was asked without a map of ids.
class WantedIds {
 public:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  explicit WantedIds(const std::vector<std::string_view>& ids) : slot_of_(ids.size()) {
    std::size_t size = 64;
    while (size < 2 * ids.size()) size *= 2;
    table_.assign(size, 0);
    mask_ = size - 1;
    entries_.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::uint64_t hash = DayIds::hash_of(ids[i]);
      std::size_t at = hash & mask_;
      for (; table_[at] != 0; at = (at + 1) & mask_) {
        const auto& entry = entries_[table_[at] - 1];
        if (entry.first == hash && entry.second == ids[i]) break;
      }
      if (table_[at] == 0) {
        entries_.emplace_back(hash, ids[i]);
        table_[at] = static_cast<std::uint32_t>(entries_.size());
      }
      slot_of_[i] = table_[at] - 1;
    }
  }
  bool empty() const { return entries_.empty(); }
  std::size_t slots() const { return entries_.size(); }
  // Each distinct id with its hash, by slot.
  const std::vector<std::pair<std::uint64_t, std::string_view>>& entries() const { return entries_; }
  // The slot of the id asked for at `position`.
  std::size_t slot_at(std::size_t position) const { return slot_of_[position]; }
  bool holds(std::uint64_t hash) const {
    for (std::size_t at = hash & mask_; table_[at] != 0; at = (at + 1) & mask_) {
      if (entries_[table_[at] - 1].first == hash) return true;
    }
    return false;
  }
  // The slot of `id` (whose hash is `hash`), kNone when it is not asked for.
  std::size_t slot(std::string_view id, std::uint64_t hash) const {
    for (std::size_t at = hash & mask_; table_[at] != 0; at = (at + 1) & mask_) {
      const auto& entry = entries_[table_[at] - 1];
      if (entry.first == hash && entry.second == id) return table_[at] - 1;
    }
    return kNone;
  }
  bool any_of(const DayIds& day) const {
    return std::any_of(day.hashes.begin(), day.hashes.end(), [&](std::uint64_t h) { return holds(h); });
  }

 private:
  std::vector<std::pair<std::uint64_t, std::string_view>> entries_;
  std::vector<std::size_t> slot_of_;
  // Slot + 1 of the id at each place; 0 for an empty place. At most half full.
  std::vector<std::uint32_t> table_;
  std::size_t mask_ = 0;
};

// The copies found of wanted ids, each with the slot of its id.
struct Copies {
  std::vector<TotalRecallEvent> events;
  std::vector<std::size_t> slots;

  std::size_t size() const { return events.size(); }
  void resize(std::size_t n) {
    events.resize(n);
    slots.resize(n);
  }
};

// Reads a day file's ids into `ids`, and the events of the ones `wanted`
// holds into `found`. Our writer puts the id first, so a line that begins
// with it plainly (no escape) names its id there and is read as an event
// only when it is wanted; any other line is read whole. A line that does not
// read as an event costs only itself, and may add its id: that costs a read,
// never a copy missed. `buffer` keeps its storage from one day to the next.
Status read_day_ids(const fs::path& path, std::string& buffer, const WantedIds& wanted, DayIds& ids, Copies& found) {
  auto read = fs_util::read_file_into(path, buffer, kDayFileMaxBytes);
  if (!read) return fail(read.error());
  if (!*read) return {};
  constexpr std::string_view kIdFirst = R"({"id":")";
  std::string_view text = buffer;
  for (std::size_t number = 1; !text.empty(); ++number) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The id the line names plainly at its start, when it does.
    std::string_view plain;
    std::size_t plain_slot = WantedIds::kNone;
    if (line.starts_with(kIdFirst)) {
      const std::string_view rest = line.substr(kIdFirst.size());
      const std::string_view id = rest.substr(0, rest.find('"'));
      if (id.size() < rest.size() && id.find('\\') == std::string_view::npos) {
        const std::uint64_t hash = DayIds::hash_of(id);
        ids.hashes.push_back(hash);
        plain_slot = wanted.slot(id, hash);
        if (plain_slot == WantedIds::kNone) continue;
        plain = id;
      }
    } else if (unicode_text::trim(line).empty()) {
      continue;
    }
    auto event = event_from_json(line);
    if (!event) {
      log_unreadable_line(path, number, line, event.error());
      continue;
    }
    // The id as read, when it is not the one found at the start (an escape,
    // another key first, a key given twice).
    std::size_t slot = plain_slot;
    if (plain.empty() || event->id != plain) {
      const std::uint64_t hash = DayIds::hash_of(event->id);
      ids.hashes.push_back(hash);
      slot = wanted.slot(event->id, hash);
    }
    if (slot == WantedIds::kNone) continue;
    found.events.push_back(std::move(*event));
    found.slots.push_back(slot);
  }
  return {};
}

Result<DayCounts> count_day_file(const fs::path& path) {
  auto bytes = read_day_bytes(path);
  if (!bytes) return fail(fmt::format("{}: {}", path.filename().string(), bytes.error()));
  DayCounts counts;
  if (!*bytes) return counts;
  for_each_day_line(path, **bytes, [&](std::string_view, const std::optional<TotalRecallEvent>& event) {
    if (event) counts.add(*event);
  });
  return counts;
}

}  // namespace

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string local_date_string(std::int64_t timestamp_ms) {
  if (auto tm = local_tm(timestamp_ms)) return format_date(*tm);
  auto today = local_tm(now_ms());
  return today ? format_date(*today) : std::string("1970-01-01");
}

fs::path events_dir(const fs::path& config_dir) { return total_recall_root(config_dir) / kEventsFolder; }

fs::path event_log_path(const fs::path& config_dir, std::int64_t timestamp_ms) {
  return events_dir(config_dir) / (local_date_string(timestamp_ms) + std::string(kDayFileExtension));
}

Status append_event(const fs::path& config_dir, const TotalRecallEvent& event) {
  rt::RecursiveLock lock(store_mutex());
  const fs::path path = event_log_path(config_dir, event.timestamp_ms);
  if (auto st = make_store_dir(total_recall_root(config_dir)); !st) return st;
  std::string line = event_to_json(event);
  line.push_back('\n');
  auto opened = open_store_file(path, O_RDWR | O_APPEND | O_CREAT);
  if (!opened) return fail(opened.error());
  fs_util::UniqueFd fd = std::move(*opened);
  const auto before = file_stamp(fd.get());
  // A line cut short by a crash must not swallow the next event.
  if (before && before->size > 0) {
    char last = '\n';
    if (::pread(fd.get(), &last, 1, before->size - 1) == 1 && last != '\n') line.insert(line.begin(), '\n');
  }
  // The statistics follow the append instead of reading the day again.
  auto& counts = summaries_of<DayCounts>(path.parent_path());
  const std::string name = path.filename().string();
  auto& ids = summaries_of<DayIds>(path.parent_path());
  std::optional<DayCounts> grown;
  std::optional<DayIds> grown_ids;
  if (before && before->size == 0) {
    grown.emplace();
    grown_ids.emplace();
  } else if (before) {
    grown = counts.known(name, *before);
    grown_ids = ids.known(name, *before);
    std::string buffer;
    if (!grown_ids) grown_ids = kept_ids(path, *before, buffer);
  }
  auto written = fs_util::write_all(fd.get(), line);
  if (written && ::fsync(fd.get()) != 0) written = fail(std::strerror(errno));
  const auto after = file_stamp(fd.get());
  if (written && after && grown) {
    grown->add(event);
    counts.put(name, *after, std::move(*grown));
  } else {
    counts.forget(name);
  }
  if (written && after && grown_ids) {
    grown_ids->add(event.id);
    if (const auto tail = tail_hash(fd.get(), after->size)) keep_ids(path, {*after, *tail}, *grown_ids);
    ids.put(name, *after, std::move(*grown_ids));
  } else {
    // What is kept on disk no longer matches the day's size.
    ids.forget(name);
  }
  return written;
}

Result<std::vector<TotalRecallEvent>> read_event_file(const fs::path& path) {
  auto bytes = read_day_bytes(path);
  if (!bytes) return fail(bytes.error());
  std::vector<TotalRecallEvent> out;
  if (!*bytes) return out;
  for_each_day_line(path, **bytes, [&](std::string_view, std::optional<TotalRecallEvent> event) {
    if (event) out.push_back(std::move(*event));
  });
  return out;
}

Result<std::vector<TotalRecallEvent>> list_events(const fs::path& config_dir, std::size_t limit) {
  rt::RecursiveLock lock(store_mutex());
  const fs::path dir = events_dir(config_dir);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::vector<TotalRecallEvent>{};
  auto files = day_files(dir);
  if (!files) return fail(files.error());
  std::vector<TotalRecallEvent> all;
  for (const auto& file : *files) {
    auto events = read_event_file(file);
    if (!events) return fail(fmt::format("{}: {}", file.filename().string(), events.error()));
    std::move(events->begin(), events->end(), std::back_inserter(all));
  }
  sort_and_limit(all, limit);
  return all;
}

Result<std::vector<TotalRecallEvent>> list_events_between(const fs::path& config_dir, std::int64_t start_ms,
                                                          std::int64_t end_ms, std::size_t limit) {
  std::vector<TotalRecallEvent> out;
  if (end_ms < start_ms) return out;
  rt::RecursiveLock lock(store_mutex());
  const fs::path dir = events_dir(config_dir);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  // The days the store has, not every day of the window: a window may reach
  // back thousands of years.
  const CivilDate first = local_date(start_ms), last = local_date(end_ms);
  auto files = dated_day_files(dir);
  if (!files) return fail(files.error());
  for (auto it = files->lower_bound(first); it != files->end() && it->first <= last; ++it) {
    auto events = read_event_file(it->second);
    if (!events) return fail(events.error());
    for (auto& e : *events) {
      if (e.timestamp_ms >= start_ms && e.timestamp_ms <= end_ms) out.push_back(std::move(e));
    }
  }
  sort_and_limit(out, limit);
  return out;
}

namespace {

// Every stored copy of the ids `wanted` holds, in day-file order (days by
// name, each in file order). The days the ids name (an id the capture made
// holds its time) are read; any other day only when its ids hold one asked
// for. So every copy of an id is found wherever it was stored, and which one
// shows never depends on what else is asked for or found.
Status collect_copies(const fs::path& config_dir, const WantedIds& wanted, Copies& out) REQUIRES(store_mutex()) {
  const fs::path dir = events_dir(config_dir);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return {};
  // By date rather than by name: a page's list asks for thousands of ids.
  // With how many ids name each, which is about what the day will give.
  std::vector<CivilDate> dates;
  for (const auto& [hash, id] : wanted.entries()) {
    if (const auto ms = time_of_event_id(id)) dates.push_back(local_date(*ms));
  }
  std::sort(dates.begin(), dates.end());
  std::vector<std::pair<CivilDate, std::size_t>> named;
  for (const CivilDate& d : dates) {
    if (named.empty() || named.back().first != d) named.emplace_back(d, 0);
    ++named.back().second;
  }
  // As event_log_path names a day (only the date's own form): the ids that
  // name it, 0 for a day none names.
  auto named_by = [&](std::string_view name) -> std::size_t {
    if (!name.ends_with(kDayFileExtension)) return 0;
    const auto date = parse_date_name(name.substr(0, name.size() - kDayFileExtension.size()));
    if (!date) return 0;
    auto it = std::lower_bound(named.begin(), named.end(), *date,
                               [](const auto& entry, const CivilDate& d) { return entry.first < d; });
    return it != named.end() && it->first == *date ? it->second : 0;
  };
  auto is_named = [&](std::string_view name) { return named_by(name) > 0; };
  // What the days read in this pass gave while they were read.
  std::map<std::string, Copies, std::less<>> read_now;
  std::string buffer, kept_buffer;
  auto read_ids = [&](const fs::path& path, const FileStamp& stamp) -> Result<DayIds> {
    const std::string name = path.filename().string();
    // A day an id names is read whole below in any case: its kept ids would
    // only cost a read more.
    const std::size_t naming = named_by(name);
    const bool own = naming > 0;
    if (!own) {
      if (auto kept = kept_ids(path, stamp, kept_buffer)) return std::move(*kept);
    }
    DayIds day;
    Copies found;
    found.events.reserve(naming);
    found.slots.reserve(naming);
    if (auto st = read_day_ids(path, buffer, wanted, day, found); !st) return fail(st.error());
    // Kept only of bytes that nothing changed while they were read; a day an
    // id names keeps what it has, to be checked when it is needed.
    if (!own && file_stamp(path) == stamp && buffer.size() == static_cast<std::size_t>(stamp.size)) {
      keep_ids(path, {stamp, tail_hash(buffer)}, day);
    }
    read_now.emplace(name, std::move(found));
    return day;
  };
  auto days = summaries_of<DayIds>(dir).refresh(dir, false, is_day_file_name, read_ids);
  if (!days) return fail(days.error());
  // One list for what is found rather than one after another as it grows.
  out.events.reserve(wanted.entries().size());
  out.slots.reserve(wanted.entries().size());
  for (const auto& [name, entry] : **days) {
    const bool own = is_named(name);
    if (auto it = read_now.find(name); it != read_now.end()) {
      std::move(it->second.events.begin(), it->second.events.end(), std::back_inserter(out.events));
      out.slots.insert(out.slots.end(), it->second.slots.begin(), it->second.slots.end());
    } else if (own && !entry.summary) {
      return fail(fmt::format("{}: {}", name, entry.summary.error()));
    } else if (own || (entry.summary && wanted.any_of(*entry.summary))) {
      DayIds again;
      const std::size_t before = out.size();
      if (auto st = read_day_ids(dir / name, buffer, wanted, again, out); !st) {
        out.resize(before);
        // A day no id names that cannot be read holds nothing it can show.
        if (!own) continue;
        return fail(fmt::format("{}: {}", name, st.error()));
      }
    }
  }
  return {};
}

}  // namespace

Result<std::vector<TotalRecallEvent>> find_events(const fs::path& config_dir, const std::vector<std::string>& ids) {
  // The ids themselves stay in `ids`: a page's list asks for thousands.
  const WantedIds wanted(std::vector<std::string_view>(ids.begin(), ids.end()));
  Copies copies;
  if (wanted.empty()) return std::move(copies.events);
  rt::RecursiveLock lock(store_mutex());
  if (auto st = collect_copies(config_dir, wanted, copies); !st) return fail(st.error());
  sort_and_limit(copies.events, 0);
  return std::move(copies.events);
}

Result<OldestCopies> find_oldest_copies(const fs::path& config_dir, const std::vector<std::string_view>& ids) {
  const WantedIds wanted(ids);
  OldestCopies out;
  out.of_id.assign(ids.size(), OldestCopies::kNone);
  if (wanted.empty()) return out;
  Copies copies;
  {
    rt::RecursiveLock lock(store_mutex());
    if (auto st = collect_copies(config_dir, wanted, copies); !st) return fail(st.error());
  }
  // As the last of find_events' list with the id: the oldest, and of equally
  // old copies the one found last.
  std::vector<std::size_t> best(wanted.slots(), OldestCopies::kNone);
  for (std::size_t i = 0; i < copies.size(); ++i) {
    std::size_t& b = best[copies.slots[i]];
    if (b == OldestCopies::kNone || copies.events[i].timestamp_ms <= copies.events[b].timestamp_ms) b = i;
  }
  for (std::size_t p = 0; p < ids.size(); ++p) out.of_id[p] = best[wanted.slot_at(p)];
  out.events = std::move(copies.events);
  return out;
}

Result<fs::path> resolve_total_recall_path(const fs::path& config_dir, std::string_view relative_path) {
  while (!relative_path.empty() && relative_path.front() == '/') relative_path.remove_prefix(1);
  const fs::path joined = config_dir / fs::path(std::string(relative_path));
  const fs::path root = total_recall_root(config_dir);
  auto r = root.begin();
  auto j = joined.begin();
  for (; r != root.end(); ++r, ++j) {
    if (j == joined.end() || *j != *r) return fail(std::string(kInvalidPath));
  }
  for (const auto& part : joined) {
    if (part == "..") return fail(std::string(kInvalidPath));
  }
  return joined;
}

namespace {

// Opens a resolved store path for reading without following a link anywhere
// below the root.
Result<fs_util::UniqueFd> open_store_file(const fs::path& config_dir, const fs::path& resolved,
                                          fs_util::OtherNames other_names) {
  const fs::path root = total_recall_root(config_dir);
  auto relative = below_root(config_dir, resolved);
  if (!relative || relative->empty() || *relative == ".") return fail(std::strerror(EISDIR));
  return fs_util::open_regular_beneath(root, *relative, nullptr, other_names);
}

}  // namespace

Result<std::string> read_image(const fs::path& config_dir, std::string_view relative_path) {
  auto resolved = resolve_total_recall_path(config_dir, relative_path);
  if (!resolved) return fail(resolved.error());
  // What is read here goes to a model: a file with other names may be any
  // file of the user's.
  auto fd = open_store_file(config_dir, *resolved, fs_util::OtherNames::Refused);
  if (!fd) return fail(fd.error());
  return fs_util::read_all(fd->get());
}

Result<std::string> read_store_image(const fs::path& config_dir, std::string_view relative_path) {
  auto resolved = resolve_total_recall_path(config_dir, relative_path);
  if (!resolved) return fail(resolved.error());
  auto relative = below_root(config_dir, *resolved);
  auto names = relative ? fs_util::plain_names(*relative) : std::nullopt;
  if (!names || names->size() < 2 || ((*names)[0] != "assets" && (*names)[0] != "thumbs") ||
      resolved->extension() != ".jpg") {
    return fail(std::string(kNotAStoreImage));
  }
  // Only the user sees it: a backup made with `cp -al` gives every picture
  // a second name, and it is still the user's own picture.
  auto fd = open_store_file(config_dir, *resolved, fs_util::OtherNames::Allowed);
  if (!fd) return fail(fd.error());
  return fs_util::read_all(fd->get());
}

bool image_exists(const fs::path& config_dir, std::string_view relative_path) {
  auto resolved = resolve_total_recall_path(config_dir, relative_path);
  if (!resolved) return false;
  struct stat st {};
  return ::lstat(resolved->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

// Where a stored image path lies below the store, checked as a removal needs
// it: inside the store and made of plain names only.
Result<fs::path> removable_relative(const fs::path& config_dir, std::string_view relative_path) {
  auto resolved = resolve_total_recall_path(config_dir, relative_path);
  if (!resolved) return fail(resolved.error());
  auto relative = below_root(config_dir, *resolved);
  if (!relative || !fs_util::plain_names(*relative)) return fail(std::string(kInvalidPath));
  return *relative;
}

}  // namespace

Status remove_total_recall_file(const fs::path& config_dir, std::string_view relative_path) {
  auto relative = removable_relative(config_dir, relative_path);
  if (!relative) return fail(relative.error());
  auto removed = fs_util::unlink_beneath_if_exists(total_recall_root(config_dir), *relative);
  if (!removed) return fail(removed.error());
  return {};
}

Result<std::size_t> delete_segment(const fs::path& config_dir, const std::vector<std::string>& event_ids,
                                   std::string_view segment_id) {
  rt::RecursiveLock lock(store_mutex());
  const std::set<std::string, std::less<>> ids(event_ids.begin(), event_ids.end());
  std::size_t removed = 0;
  const fs::path dir = events_dir(config_dir);
  std::error_code ec;
  if (!ids.empty() && fs::is_directory(dir, ec)) {
    auto files = day_files(dir);
    if (!files) return fail(files.error());
    struct DayChange {
      fs::path file;
      std::string kept;
      std::vector<TotalRecallEvent> gone;
    };
    std::vector<DayChange> changes;
    for (const auto& file : *files) {
      auto lines = read_day_lines(file);
      if (!lines) return fail(lines.error());
      DayChange change{file, {}, {}};
      for (auto& line : *lines) {
        if (line.event && ids.contains(line.event->id)) {
          change.gone.push_back(std::move(*line.event));
          continue;
        }
        change.kept += line.text;
        change.kept.push_back('\n');
      }
      if (!change.gone.empty()) changes.push_back(std::move(change));
    }
    // Every day is checked before any changes: a refusal leaves the whole
    // segment as it was, never some days gone and the episode naming them.
    for (const auto& change : changes) {
      for (const auto& e : change.gone) {
        for (const auto* p : {&e.screenshot_path, &e.thumb_path}) {
          if (auto r = removable_relative(config_dir, *p); !r) return fail(r.error());
        }
      }
    }
    for (const auto& change : changes) {
      // The index first: an image is removed only once no event names it.
      if (auto st = write_store_file(change.file, change.kept); !st) return fail(st.error());
      drop_kept_ids(change.file);
      for (const auto& e : change.gone) {
        if (auto st = remove_total_recall_file(config_dir, e.screenshot_path); !st) return fail(st.error());
        if (auto st = remove_total_recall_file(config_dir, e.thumb_path); !st) return fail(st.error());
        ++removed;
      }
    }
  }
  learning_detail::purge_segment_artifacts(config_dir, segment_id);
  return removed;
}

Status clear_events(const fs::path& config_dir) {
  rt::RecursiveLock lock(store_mutex());
  const fs::path root = total_recall_root(config_dir);
  if (!exists_no_follow(root)) return {};
  note_store_cleared();
  // Reached from the data folder down without following a link.
  return fs_util::remove_tree_inside(config_dir, root);
}

// --- skip statistics ---

const rec::Record<TotalRecallSkipStatEntry>& describe(rec::Tag<TotalRecallSkipStatEntry>) {
  using S = TotalRecallSkipStatEntry;
  return rec::described<S>("TotalRecallSkipStatEntry", [](auto& r) {
    r.field("trigger", &S::trigger);
    r.field("reason", &S::reason);
    r.field("count", &S::count);
  });
}

const rec::Record<TotalRecallSkipStats>& describe(rec::Tag<TotalRecallSkipStats>) {
  using S = TotalRecallSkipStats;
  return rec::described<S>("TotalRecallSkipStats", [](auto& r) {
    r.field("date", &S::date);
    r.field("entries", &S::entries);
  });
}

fs::path skip_stats_path(const fs::path& config_dir, std::string_view date) {
  return total_recall_root(config_dir) / "skip-stats" / (std::string(date) + ".json");
}

namespace {

int skip_trigger_rank(CaptureTrigger t) {
  switch (t) {
    case CaptureTrigger::AppSwitch: return 0;
    case CaptureTrigger::WindowFocus: return 1;
    case CaptureTrigger::EnterSend: return 2;
    case CaptureTrigger::VoiceAssistantPaste: return 3;
    case CaptureTrigger::VoiceInputPaste: return 4;
    case CaptureTrigger::TypingPause: return 5;
    case CaptureTrigger::ScrollStop: return 6;
    case CaptureTrigger::Click: return 7;
    case CaptureTrigger::VisualChange: return 8;
    case CaptureTrigger::Idle: return 9;
    case CaptureTrigger::Manual: return 10;
  }
  return 11;
}

// The day's counters; one that does not read is moved aside so that a
// damaged file never stops the counting.
Result<TotalRecallSkipStats> read_or_set_aside(const fs::path& config_dir, const std::string& date) {
  const fs::path path = skip_stats_path(config_dir, date);
  auto text = fs_util::read_file_if_exists(path, json_input::kStateFile.max_bytes);
  if (!text) return fail(text.error());
  if (!*text) return TotalRecallSkipStats{date, {}};
  Result<TotalRecallSkipStats> parsed = unicode_text::is_valid_utf8(**text)
                                            ? rec::from_text<TotalRecallSkipStats>(**text)
                                            : Result<TotalRecallSkipStats>(fail("stream did not contain valid UTF-8"));
  if (parsed) return parsed;
  const std::string aside = path.filename().string() + fmt::format(".unreadable-{}", now_ms());
  if (auto moved = move_store_file_aside(path, aside); !moved) return fail(moved.error());
  logging::warn("[TotalRecall] moved aside unreadable skip stats {}: {}", path.filename().string(), parsed.error());
  return TotalRecallSkipStats{date, {}};
}

}  // namespace

Status append_skip_stats(const fs::path& config_dir, std::int64_t timestamp_ms,
                         const std::vector<TotalRecallSkipStatEntry>& increments) {
  if (increments.empty()) return {};
  rt::RecursiveLock lock(store_mutex());
  const std::string date = local_date_string(timestamp_ms);
  auto stats = read_or_set_aside(config_dir, date);
  if (!stats) return fail(stats.error());
  stats->date = date;
  for (const auto& inc : increments) {
    const std::string reason(unicode_text::trim(inc.reason));
    if (inc.count == 0 || reason.empty()) continue;
    auto it = std::find_if(stats->entries.begin(), stats->entries.end(),
                           [&](const auto& e) { return e.trigger == inc.trigger && e.reason == reason; });
    if (it != stats->entries.end()) {
      it->count = saturating_add(it->count, inc.count);
    } else {
      stats->entries.push_back({inc.trigger, reason, inc.count});
    }
  }
  std::stable_sort(stats->entries.begin(), stats->entries.end(), [](const auto& a, const auto& b) {
    const int ra = skip_trigger_rank(a.trigger), rb = skip_trigger_rank(b.trigger);
    if (ra != rb) return ra < rb;
    return a.reason < b.reason;
  });
  const fs::path path = skip_stats_path(config_dir, date);
  if (auto st = make_store_dir(total_recall_root(config_dir)); !st) return st;
  return write_store_file(path, rec::to_pretty(*stats));
}

Result<TotalRecallSkipStats> read_skip_stats_for_date(const fs::path& config_dir, std::string_view date) {
  auto text = fs_util::read_text_file_if_exists(skip_stats_path(config_dir, date), json_input::kStateFile.max_bytes);
  if (!text) return fail(text.error());
  if (!*text) return TotalRecallSkipStats{std::string(date), {}};
  return rec::from_text<TotalRecallSkipStats>(**text);
}

// --- store statistics ---

const rec::Record<TotalRecallStats>& describe(rec::Tag<TotalRecallStats>) {
  using S = TotalRecallStats;
  return rec::described<S>("TotalRecallStats", [](auto& r) {
    r.field("total_events", &S::total_events);
    r.field("today_events", &S::today_events);
    r.field("total_bytes", &S::total_bytes);
    r.field("learning_input_tokens", &S::learning_input_tokens);
    r.field("learning_output_tokens", &S::learning_output_tokens);
    r.field("learning_total_tokens", &S::learning_total_tokens);
    r.field("errors", &S::errors).or_default().omit_if_empty();
  });
}

TotalRecallStats calculate_stats(const fs::path& config_dir, std::int64_t today_ms) {
  rt::RecursiveLock lock(store_mutex());
  TotalRecallStats stats;
  // Appends report themselves (append_event), so the days are read again
  // only when the folder changed: a capture costs the same in a store of
  // any age.
  auto days = summaries_of<DayCounts>(events_dir(config_dir))
                  .refresh(events_dir(config_dir), true, is_day_file_name, count_day_file);
  if (!days) {
    stats.errors.push_back(days.error());
  } else {
    const std::string today = local_date_string(today_ms);
    for (const auto& [name, entry] : **days) {
      if (!entry.summary) {
        stats.errors.push_back(entry.summary.error());
        continue;
      }
      stats.total_events = saturating_add(stats.total_events, entry.summary->events);
      stats.total_bytes = saturating_add(stats.total_bytes, entry.summary->bytes);
      if (auto it = entry.summary->by_date.find(today); it != entry.summary->by_date.end()) {
        stats.today_events = saturating_add(stats.today_events, it->second);
      }
    }
  }
  if (auto usage = learning_detail::learning_usage_totals(config_dir)) {
    stats.learning_input_tokens = usage->input_tokens;
    stats.learning_output_tokens = usage->output_tokens;
    stats.learning_total_tokens = usage->total_tokens;
  }
  return stats;
}

}  // namespace total_recall::timeline
