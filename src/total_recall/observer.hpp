#pragma once
// The observer: one long-running task that, while recall is on and the focus
// is in a watched application, turns keyboard and mouse activity into
// capture triggers (a new conversation, a click settled, a typing pause, a
// scroll stop), serves the capture requests queued after sends and pastes,
// and runs one capture cycle at a time: screenshot of exactly the focused
// window, black and unchanged frames dropped, otherwise a JPEG and a
// thumbnail stored with a timeline event and added to its episode. Every
// capture that ends without an event is counted by trigger and reason.
//
// The observer meets the running program through `ObserverHost`, the taps
// through the `Inbox`, and the desktop through its platform interfaces, so
// that tests run it on the in-memory bridge and the manual clock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "config/app_config.hpp"
#include "config/focus_info.hpp"
#include "platform/focus.hpp"
#include "platform/screen_capture.hpp"
#include "rt/change_signal.hpp"
#include "rt/clock.hpp"
#include "rt/condition_wait.hpp"
#include "rt/mutex.hpp"
#include "screenshot/jpeg.hpp"
#include "total_recall/auto_learning.hpp"
#include "total_recall/capture_trigger.hpp"
#include "total_recall/frame_compare.hpp"
#include "total_recall/timeline.hpp"

namespace platform {
class Shell;
}

namespace total_recall::observer {

using frame_compare::RgbaImage;

inline constexpr std::string_view kEventAdded = "total-recall-event-added";
inline constexpr std::string_view kEpisodeUpdated = "total-recall-episode-updated";
inline constexpr std::string_view kTimelineUpdated = "total-recall-updated";

inline constexpr std::chrono::milliseconds kPassInterval{500};
inline constexpr std::size_t kActivityCapacity = 4096;
inline constexpr std::size_t kRequestCapacity = 512;

// What the key and mouse taps report.
enum class ActivityCode : std::uint8_t { KeyDown = 0, ButtonDown = 2, Scroll = 3 };

struct CaptureRequest {
  std::optional<config::FocusInfo> focus;
  CaptureTrigger trigger = CaptureTrigger::Manual;
};

// The settings snapshot of one pass.
struct ObserverSettings {
  std::vector<std::string> enabled_apps;
  std::vector<config::ai_correction::MemoryLearningCustomApp> custom_apps;
  bool enabled = false;
};
ObserverSettings settings_from_config(const config::AppConfig& config);

// What the observer reads of the running program, as it asks.
class ObserverHost {
 public:
  virtual ~ObserverHost() = default;
  virtual Result<std::filesystem::path> config_dir() const = 0;
  // None while the application's state is not ready.
  virtual std::optional<ObserverSettings> settings() const = 0;
  // Tells `listener` whenever the settings may have changed; only asked for
  // once they are ready. None: no such signal (the default), and the
  // observer looks every pass interval even with recall off.
  virtual std::optional<rt::Subscription> watch_settings(std::function<void()> listener) const;
  // The focus taken at the last hotkey press; none by default.
  virtual std::optional<config::FocusInfo> hotkey_focus() const;
  // Wall-clock milliseconds of the events (timeline::now_ms by default) and
  // the random part of their ids (from a fresh UUID by default).
  virtual std::int64_t now_ms() const;
  virtual std::string random_hex8() const;
};

// What the taps and the pastes hand the observer between its passes: key,
// button and scroll codes, and capture requests. Both are bounded and never
// waited for (a busy buffer drops what comes). The program owns one; the
// taps, send detection and the observer share it. Thread-safe.
class Inbox {
 public:
  // From the taps' callbacks: never waits.
  void notify_activity(std::uint8_t code);
  std::vector<std::uint8_t> drain_activity();
  // Queues a request for the observer's next pass; never waits. A busy queue
  // drops it and counts it "queue_busy" in the day's statistics below the
  // host's configuration directory.
  void request_capture(CaptureTrigger trigger, std::optional<config::FocusInfo> focus, const ObserverHost& host);
  std::vector<CaptureRequest> drain_capture_requests();
  // Told after each queued request, so that an observer asleep with recall
  // off still counts it at once.
  rt::Subscription on_request(std::function<void()> listener) const;

 private:
  rt::Mutex activity_mutex_;
  std::vector<std::uint8_t> activity_ GUARDED_BY(activity_mutex_);
  rt::Mutex requests_mutex_;
  std::deque<CaptureRequest> requests_ GUARDED_BY(requests_mutex_);
  rt::ChangeSignal queued_;
};

// The desktop the observer looks at.
struct ObserverDesktop {
  // The frontmost window; without one only the hotkey's focus is known.
  std::shared_ptr<platform::FocusProvider> focus;
  // The focused window only, never the whole display; none: nothing is captured.
  std::shared_ptr<platform::ScreenCaptureBridge> screen;
  platform::Shell* shell = nullptr;  // the events to every window; none when null
  rt::Clock* clock = nullptr;        // the default clock when null
};

// Counts skips; writes them to the day's statistics in batches (25 skips or
// a minute). Used only on the observer task.
class SkipCounter {
 public:
  SkipCounter(const ObserverHost& host, rt::Clock& clock) : host_(host), clock_(clock) {}
  void record_capture_skip(CaptureTrigger trigger, SkipReason reason);
  void restore_unflushed_skips(const std::vector<timeline::TotalRecallSkipStatEntry>& entries);
  const std::map<std::pair<CaptureTrigger, SkipReason>, std::uint64_t>& totals() const { return totals_; }
  const std::map<std::pair<CaptureTrigger, SkipReason>, std::uint64_t>& pending() const { return pending_; }

 private:
  const ObserverHost& host_;
  rt::Clock& clock_;
  std::map<std::pair<CaptureTrigger, SkipReason>, std::uint64_t> totals_;
  std::map<std::pair<CaptureTrigger, SkipReason>, std::uint64_t> pending_;
  std::uint64_t since_log_ = 0;
  std::uint64_t since_flush_ = 0;
  std::optional<rt::TimePoint> last_log_at_;
  std::optional<rt::TimePoint> last_flush_at_;
};

class CaptureStateMachine {
 public:
  static constexpr std::chrono::milliseconds kMinCaptureGap{700};
  static constexpr std::chrono::milliseconds kTypingPause{700};
  static constexpr std::chrono::milliseconds kScrollStop{350};
  static constexpr std::chrono::milliseconds kClickSettle{200};

  std::optional<CaptureTrigger> poll(rt::TimePoint now, const std::string& key);
  void activity(ActivityCode code, rt::TimePoint at);
  void captured(rt::TimePoint at) { last_capture_at_ = at; }
  // Forgets the conversation and the pending activity; the instants stay.
  void reset();
  bool any_pending() const { return typing_pending_ || scroll_pending_ || click_pending_; }

 private:
  std::optional<std::string> last_key_;
  std::optional<rt::TimePoint> last_capture_at_;
  std::optional<rt::TimePoint> typing_at_, scroll_at_, click_at_;
  bool typing_pending_ = false, scroll_pending_ = false, click_pending_ = false;
};

// The frames stored after voice pastes, for three seconds: an Enter capture
// showing the same picture is the paste's echo.
class RecentPostPasteDedupe {
 public:
  static constexpr std::chrono::seconds kWindow{3};
  bool should_skip_enter_send(const std::string& key, std::uint64_t hash, rt::TimePoint now) const;
  void record(CaptureTrigger trigger, const std::string& key, std::uint64_t hash, rt::TimePoint now);

 private:
  std::map<std::string, std::pair<std::uint64_t, rt::TimePoint>> entries_;
};

bool frame_is_mostly_black(const RgbaImage& frame);
// "tr_{ms}_{8 hex}".
std::string new_event_id(std::int64_t timestamp_ms, std::string_view hex8);
// Creates the file owner-only (its folders 0700), never through a link.
Status write_bytes(const std::filesystem::path& path, std::string_view bytes);

struct CaptureOutcome {
  std::optional<TotalRecallEvent> stored;
  CaptureTrigger trigger = CaptureTrigger::Manual;
  SkipReason reason = SkipReason::Disabled;  // when not stored
};

struct CaptureContext {
  CaptureTrigger trigger = CaptureTrigger::Manual;
  std::optional<double> threshold;
  config::FocusInfo focus;
};

// The observer task's state. Used only on that task (tests call pass()).
// The host, the inbox and the segments outlive it.
class Observer {
 public:
  Observer(const ObserverHost& host, Inbox& inbox, auto_learning::Segments& segments, ObserverDesktop desktop);
  // One pass without the sleep before it.
  void pass();
  // Sleeps 500 ms on the clock, then a pass, until stopped. While recall is
  // off it sleeps instead until the settings change or a capture request is
  // queued (there is nothing else to act on).
  void run(std::stop_token token);
  const SkipCounter& skips() const { return skips_; }

 private:
  rt::Clock& clock() const { return desktop_.clock ? *desktop_.clock : rt::default_clock(); }
  std::optional<config::FocusInfo> focus_now() const;
  // One capture cycle; never fails (a failure is an outcome with its reason).
  CaptureOutcome capture(const CaptureContext& context);
  void emit(std::string_view event, const std::string& payload) const;
  void emit_timeline_updated(const std::filesystem::path& config_dir) const;
  void count(const CaptureOutcome& outcome);
  void leave_target_scope();
  bool sleep_until_woken(std::stop_token token);

  const ObserverHost& host_;
  Inbox& inbox_;
  auto_learning::Segments& segments_;
  ObserverDesktop desktop_;
  CaptureStateMachine machine_;
  frame_compare::FrameComparerRegistry comparers_;
  RecentPostPasteDedupe dedupe_;
  SkipCounter skips_;
  bool recall_off_ = false;
  rt::ConditionWait wake_;
  std::atomic<bool> woken_{false};
};

}  // namespace total_recall::observer
