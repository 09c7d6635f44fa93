#pragma once
// Screen-recall stores as months of use leave them, for the recall
// benchmarks: whole days of episodes (each ten captures a minute apart, the
// activities taking turns), the day files of their events, the open
// episode in current.json, a learning run record for every closed episode,
// and the marker of the older data's one pass. The files are written in
// the store's own forms, all at once, instead of capture by capture.
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "config/record.hpp"
#include "total_recall/episodes.hpp"
#include "total_recall/learning_files.hpp"
#include "total_recall/learning_records.hpp"
#include "total_recall/store_root.hpp"
#include "total_recall/timeline.hpp"

namespace bench_recall {

namespace fs = std::filesystem;
namespace tr = total_recall;

// 2026-12-19 00:00 UTC, the store's "today"; the benchmarks run in UTC.
inline constexpr std::int64_t kToday = 1797638400000;
inline constexpr std::int64_t kDayMs = 86400000;
inline constexpr std::int64_t kMinute = 60000;
inline constexpr int kEventsPerEpisode = 10;

inline void use_utc() {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

inline const char* activity(int n) {
  static const char* kKeys[] = {"wechat:Project group", "feishu:Design review", "slack:#release"};
  return kKeys[n % 3];
}

inline tr::TotalRecallEvent capture(std::int64_t t, int n, tr::CaptureTrigger trigger = tr::CaptureTrigger::Click) {
  tr::TotalRecallEvent e;
  e.id = fmt::format("tr_{}_{:08x}", t, static_cast<std::uint32_t>(n * 2654435761u));
  e.timestamp_ms = t;
  e.trigger = trigger;
  const std::string key = activity(n / kEventsPerEpisode);
  e.app = key.substr(0, key.find(':')) == "wechat" ? "WeChat" : key.substr(0, key.find(':'));
  e.window = key.substr(key.find(':') + 1) + " - 项目讨论 (23)";
  e.conversation_key = key;
  const std::string date = tr::timeline::local_date_string(t);
  e.screenshot_path = fmt::format("memory/.total-recall/assets/{}/{}.jpg", date, e.id);
  e.thumb_path = fmt::format("memory/.total-recall/thumbs/{}/{}.jpg", date, e.id);
  e.width = 1440;
  e.height = 900;
  e.file_size = 180000 + static_cast<std::uint64_t>(n % 977) * 31;
  e.diff_score = 0.0834 + (n % 13) * 0.01;
  e.frame_hash = 0x9e3779b97f4a7c15ull * static_cast<std::uint64_t>(n + 1);
  e.capture_role = "interaction";
  return e;
}

struct Shape {
  int days = 0;       // whole days before today
  int per_day = 20;   // episodes on each of them
  int today = 0;      // episodes today, the last one open
};

// A configuration directory holding one store of `shape`.
class Store {
 public:
  explicit Store(const Shape& shape) : shape_(shape) {
    use_utc();
    std::string pattern = (fs::temp_directory_path() / "plinva-recall-bench-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    const fs::path root = tr::total_recall_root(dir_);
    for (const char* d : {"events", "episodes", "agent/runs"}) fs::create_directories(root / d);
    int n = 0;
    for (int d = shape.days; d >= 0; --d) {
      const int count = d == 0 ? shape.today : shape.per_day;
      if (count == 0) continue;
      write_day(kToday - d * kDayMs, count, n, d == 0);
    }
    std::ofstream(tr::episodes::episodes_dir(dir_) / tr::episodes::kMarkerFile) << "{\"version\":1}\n";
    // The folders' times must lie well behind the first capture measured,
    // as a store's do after a day of use.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  }
  ~Store() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }
  int episodes() const { return episodes_; }
  // The time of the next capture today, twenty seconds after the last.
  std::int64_t next_time() { return last_ += kMinute / 3; }
  std::int64_t last_time() const { return last_; }
  int next_number() { return number_++; }

 private:
  void write_day(std::int64_t midnight, int count, int& n, bool today) {
    const std::string date = tr::timeline::local_date_string(midnight);
    std::string events, episodes;
    for (int i = 0; i < count; ++i, ++n) {
      tr::episodes::StoredEpisode ep;
      const std::int64_t start = midnight + 9 * 3600000 + i * 20 * kMinute;
      for (int k = 0; k < kEventsPerEpisode; ++k) {
        const auto e = capture(start + k * kMinute, n * kEventsPerEpisode + k);
        events += tr::event_to_json(e) + "\n";
        ep.event_ids.push_back(e.id);
        last_ = e.timestamp_ms;
      }
      const std::string key = activity(n);
      ep.activity_key = key.substr(0, key.find(':'));
      ep.id = ep.activity_key + ":" + std::to_string(start);
      ep.app = ep.activity_key == "wechat" ? "WeChat" : ep.activity_key;
      ep.start_ms = start;
      ep.end_ms = last_;
      const bool open = today && i + 1 == count;
      ep.status = open ? "open" : "completed";
      if (!open) {
        ep.closed_reason = "quiet_timeout";
        const std::string stem = tr::learning_detail::episode_file_stem(ep.id);
        ep.run_id = "run-" + std::to_string(n);
        ep.summary_uri = "recall://summary/" + stem + ".md";
        write_run(stem, n);
      } else {
        std::ofstream(tr::episodes::episodes_dir(dir_) / tr::episodes::kCurrentFile) << config::record::to_compact(ep);
      }
      episodes += config::record::to_compact(ep) + "\n";
      ++episodes_;
    }
    number_ = n * kEventsPerEpisode;
    std::ofstream(tr::timeline::events_dir(dir_) / (date + ".jsonl")) << events;
    std::ofstream(tr::episodes::episodes_dir(dir_) / (date + ".jsonl")) << episodes;
  }

  void write_run(const std::string& stem, int n) {
    tr::learning_detail::StoredLearningRun run;
    run.run_id = "run-" + std::to_string(n);
    run.status = "completed";
    run.provider = "openai";
    run.model = "gpt-5-mini";
    run.duration_ms = 41000;
    run.usage = tr::learning_detail::TotalRecallLearningUsage{12000, 900, 12900, std::nullopt, false, 3, 5, 800};
    run.input_stats = tr::learning_detail::TotalRecallLearningInputStats{10, 8, 10};
    run.steps = {{"Build Episode", "completed", "10 screenshot(s), 8 usable after deduplication", std::nullopt,
                  std::nullopt},
                 {"Generate Recall Summary", "completed", std::nullopt, "write_recall_summary", 12000}};
    std::ofstream(tr::learning_detail::run_path(dir_, stem)) << config::record::to_pretty(run);
  }

  Shape shape_;
  fs::path dir_;
  int episodes_ = 0;
  std::int64_t last_ = kToday;
  int number_ = 0;
};

inline double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace bench_recall
