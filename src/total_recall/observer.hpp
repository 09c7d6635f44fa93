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
// Everything the observer needs of the desktop and the running program
// comes in through `ObserverEnv`, so that tests run it on the in-memory
// bridge and the manual clock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "config/app_config.hpp"
#include "config/focus_info.hpp"
#include "rt/change_signal.hpp"
#include "rt/clock.hpp"
#include "rt/condition_wait.hpp"
#include "screenshot/jpeg.hpp"
#include "total_recall/capture_trigger.hpp"
#include "total_recall/frame_compare.hpp"
#include "total_recall/timeline.hpp"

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

// Called from the taps' callbacks: never waits (a busy buffer drops the code).
void notify_activity(std::uint8_t code);
std::vector<std::uint8_t> drain_activity();

struct CaptureRequest {
  std::optional<config::FocusInfo> focus;
  CaptureTrigger trigger = CaptureTrigger::Manual;
};
// Queues a request for the observer's next pass; never waits. A busy queue
// drops it and counts it "queue_busy" in the day's statistics.
void spawn_capture_event_if_enabled(CaptureTrigger trigger, std::optional<config::FocusInfo> focus,
                                    const std::function<Result<std::filesystem::path>()>& config_dir);
std::vector<CaptureRequest> drain_capture_requests();

// The settings snapshot of one pass.
struct ObserverSettings {
  std::vector<std::string> enabled_apps;
  std::vector<config::ai_correction::MemoryLearningCustomApp> custom_apps;
  bool enabled = false;
};
ObserverSettings settings_from_config(const config::AppConfig& config);

// Everything the observer asks of the outside.
struct ObserverEnv {
  std::function<Result<std::filesystem::path>()> config_dir;
  // None while the application's state is not ready.
  std::function<std::optional<ObserverSettings>()> settings;
  // Told whenever the settings may have changed; only asked for once they
  // are ready. Empty: the observer looks every pass interval even with
  // recall off.
  rt::Watch settings_changed;
  std::function<std::optional<config::FocusInfo>()> live_focus;
  std::function<std::optional<config::FocusInfo>()> hotkey_focus;
  // The focused window only, never the whole display.
  std::function<Result<RgbaImage>(const config::FocusInfo&)> capture_window;
  // An event to every window, its payload as JSON text.
  std::function<void(std::string_view event, std::string payload)> emit;
  rt::Clock* clock = nullptr;                // the default clock when null
  std::function<std::int64_t()> wall_ms;     // timeline::now_ms when empty
  std::function<std::string()> random_hex8;  // from a fresh UUID when empty

  rt::Clock& monotonic() const { return clock ? *clock : rt::default_clock(); }
  std::int64_t now_ms() const { return wall_ms ? wall_ms() : timeline::now_ms(); }
};

// Counts skips; writes them to the day's statistics in batches (25 skips or
// a minute). Used only on the observer task.
class SkipCounter {
 public:
  explicit SkipCounter(const ObserverEnv& env) : env_(env) {}
  void record_capture_skip(CaptureTrigger trigger, SkipReason reason);
  void restore_unflushed_skips(const std::vector<timeline::TotalRecallSkipStatEntry>& entries);
  const std::map<std::pair<CaptureTrigger, SkipReason>, std::uint64_t>& totals() const { return totals_; }
  const std::map<std::pair<CaptureTrigger, SkipReason>, std::uint64_t>& pending() const { return pending_; }

 private:
  const ObserverEnv& env_;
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

// One capture cycle; never fails (a failure is an outcome with its reason).
CaptureOutcome capture_event(const ObserverEnv& env, const CaptureContext& context,
                             frame_compare::FrameComparerRegistry& comparers, RecentPostPasteDedupe& dedupe);
void emit_timeline_updated(const ObserverEnv& env, const std::filesystem::path& config_dir);

// The observer task's state. Used only on that task (tests call pass()).
class Observer {
 public:
  explicit Observer(ObserverEnv env);
  // One pass without the sleep before it.
  void pass();
  // Sleeps 500 ms on the clock, then a pass, until stopped. While recall is
  // off it sleeps instead until the settings change or a capture request is
  // queued (there is nothing else to act on).
  void run(std::stop_token token);
  const SkipCounter& skips() const { return skips_; }

 private:
  void count(const CaptureOutcome& outcome);
  void leave_target_scope();
  bool sleep_until_woken(std::stop_token token);

  ObserverEnv env_;
  CaptureStateMachine machine_;
  frame_compare::FrameComparerRegistry comparers_;
  RecentPostPasteDedupe dedupe_;
  SkipCounter skips_;
  bool recall_off_ = false;
  rt::ConditionWait wake_;
  std::atomic<bool> woken_{false};
};

}  // namespace total_recall::observer
