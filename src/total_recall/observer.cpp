#include "total_recall/observer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>

#include <fmt/core.h>

#include "base/fs_util.hpp"
#include "base/logging.hpp"
#include "base/random_id.hpp"
#include "platform/shell.hpp"
#include "screenshot/capture.hpp"
#include "total_recall/capture_rules.hpp"
#include "total_recall/episodes.hpp"

namespace total_recall::observer {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

rt::Duration elapsed(rt::TimePoint now, rt::TimePoint then) { return now > then ? now - then : rt::Duration::zero(); }

}  // namespace

// --- the host's defaults ---

std::optional<rt::Subscription> ObserverHost::watch_settings(std::function<void()>) const { return std::nullopt; }
std::optional<config::FocusInfo> ObserverHost::hotkey_focus() const { return std::nullopt; }
std::int64_t ObserverHost::now_ms() const { return timeline::now_ms(); }
std::string ObserverHost::random_hex8() const {
  std::string uuid = random_id::uuid_v4();
  return uuid.size() >= 8 ? uuid.substr(0, 8) : std::string("00000000");
}

// --- the inbox ---

void Inbox::notify_activity(std::uint8_t code) {
  if (!activity_mutex_.try_lock()) return;
  rt::MutexLock lock(activity_mutex_, std::adopt_lock);
  if (activity_.size() >= kActivityCapacity) activity_.erase(activity_.begin(), activity_.end() - (kActivityCapacity - 1));
  activity_.push_back(code);
}

std::vector<std::uint8_t> Inbox::drain_activity() {
  if (!activity_mutex_.try_lock()) return {};
  rt::MutexLock lock(activity_mutex_, std::adopt_lock);
  return std::exchange(activity_, {});
}

void Inbox::request_capture(CaptureTrigger trigger, std::optional<config::FocusInfo> focus, const ObserverHost& host) {
  if (trigger == CaptureTrigger::VisualChange || trigger == CaptureTrigger::Idle) {
    logging::warn("[TotalRecall] ignored legacy fallback capture trigger: {}", display_name(trigger));
    return;
  }
  if (requests_mutex_.try_lock()) {
    {
      rt::MutexLock lock(requests_mutex_, std::adopt_lock);
      while (requests_.size() >= kRequestCapacity) requests_.pop_front();
      requests_.push_back({std::move(focus), trigger});
    }
    queued_.notify();
    return;
  }
  logging::warn("[TotalRecall] skipped capture request enqueue: {}", skip_reason_text(SkipReason::QueueBusy));
  if (auto dir = host.config_dir()) {
    (void)timeline::append_skip_stats(*dir, host.now_ms(),
                                      {{trigger, std::string(skip_reason_text(SkipReason::QueueBusy)), 1}});
  }
}

std::vector<CaptureRequest> Inbox::drain_capture_requests() {
  if (!requests_mutex_.try_lock()) return {};
  rt::MutexLock lock(requests_mutex_, std::adopt_lock);
  std::vector<CaptureRequest> out(std::make_move_iterator(requests_.begin()), std::make_move_iterator(requests_.end()));
  requests_.clear();
  return out;
}

rt::Subscription Inbox::on_request(std::function<void()> listener) const { return queued_.listen(std::move(listener)); }

ObserverSettings settings_from_config(const config::AppConfig& config) {
  ObserverSettings s;
  s.enabled_apps = {"wechat"};
  const auto* ml = config.ai && config.ai->memory_learning ? &*config.ai->memory_learning : nullptr;
  if (!ml) return s;
  if (ml->enabled_apps) s.enabled_apps = *ml->enabled_apps;
  if (ml->custom_apps) s.custom_apps = *ml->custom_apps;
  s.enabled = ml->total_recall_enabled.value_or(false) && ml->recall_homepage_visible.value_or(true) &&
              config.auth.has_value() && ml->application_status == std::optional<std::string>("approved");
  return s;
}

// --- skip counter ---

void SkipCounter::record_capture_skip(CaptureTrigger trigger, SkipReason reason) {
  const auto key = std::make_pair(trigger, reason);
  totals_[key] = saturating_add(totals_[key], 1);
  pending_[key] = saturating_add(pending_[key], 1);
  ++since_log_;
  ++since_flush_;
  const rt::TimePoint now = clock_.now();
  if (!last_flush_at_) last_flush_at_ = now;
  if (since_log_ > 24 || !last_log_at_ || elapsed(now, *last_log_at_) >= 60s) {
    last_log_at_ = now;
    since_log_ = 0;
    std::string list;
    for (const auto& [k, n] : totals_) {
      if (!list.empty()) list += ", ";
      list += fmt::format("{}/{}={}", display_name(k.first), skip_reason_text(k.second), n);
    }
    logging::debug("[TotalRecall] capture skip stats after {}: {}", display_name(trigger), list);
  }
  const rt::TimePoint now2 = clock_.now();
  if (pending_.empty()) return;
  if (since_flush_ < 25 && elapsed(now2, *last_flush_at_) < 60s) return;
  since_flush_ = 0;
  last_flush_at_ = now2;
  std::vector<timeline::TotalRecallSkipStatEntry> entries;
  for (const auto& [k, n] : std::exchange(pending_, {})) {
    entries.push_back({k.first, std::string(skip_reason_text(k.second)), n});
  }
  if (entries.empty()) return;
  auto dir = host_.config_dir();
  if (!dir) {
    logging::warn("[TotalRecall] failed to flush skip stats: {}", dir.error());
    restore_unflushed_skips(entries);
    return;
  }
  if (auto st = timeline::append_skip_stats(*dir, host_.now_ms(), entries); !st) {
    logging::warn("[TotalRecall] failed to write skip stats: {}", st.error());
    restore_unflushed_skips(entries);
  }
}

void SkipCounter::restore_unflushed_skips(const std::vector<timeline::TotalRecallSkipStatEntry>& entries) {
  for (const auto& e : entries) {
    auto reason = skip_reason_from_text(e.reason);
    if (!reason) continue;
    auto& n = pending_[{e.trigger, *reason}];
    n = saturating_add(n, e.count);
    since_flush_ = saturating_add(since_flush_, e.count);
  }
}

// --- state machine ---

std::optional<CaptureTrigger> CaptureStateMachine::poll(rt::TimePoint now, const std::string& key) {
  if (!last_key_ || *last_key_ != key) {
    last_key_ = key;
    return CaptureTrigger::WindowFocus;
  }
  if (last_capture_at_ && elapsed(now, *last_capture_at_) < kMinCaptureGap) return std::nullopt;
  if (click_pending_ && click_at_ && elapsed(now, *click_at_) >= kClickSettle) {
    click_pending_ = false;
    return CaptureTrigger::Click;
  }
  if (typing_pending_ && typing_at_ && elapsed(now, *typing_at_) >= kTypingPause) {
    typing_pending_ = false;
    return CaptureTrigger::TypingPause;
  }
  if (scroll_pending_ && scroll_at_ && elapsed(now, *scroll_at_) >= kScrollStop) {
    scroll_pending_ = false;
    return CaptureTrigger::ScrollStop;
  }
  return std::nullopt;
}

void CaptureStateMachine::activity(ActivityCode code, rt::TimePoint at) {
  switch (code) {
    case ActivityCode::KeyDown:
      typing_at_ = at;
      typing_pending_ = true;
      break;
    case ActivityCode::ButtonDown:
      click_at_ = at;
      click_pending_ = true;
      break;
    case ActivityCode::Scroll:
      scroll_at_ = at;
      scroll_pending_ = true;
      break;
  }
}

void CaptureStateMachine::reset() {
  last_key_.reset();
  typing_pending_ = scroll_pending_ = click_pending_ = false;
}

// --- paste echoes ---

bool RecentPostPasteDedupe::should_skip_enter_send(const std::string& key, std::uint64_t hash,
                                                   rt::TimePoint now) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  const auto& [stored_hash, at] = it->second;
  return at <= now && now - at <= kWindow && stored_hash == hash;
}

void RecentPostPasteDedupe::record(CaptureTrigger trigger, const std::string& key, std::uint64_t hash,
                                   rt::TimePoint now) {
  std::erase_if(entries_, [&](const auto& e) { return e.second.second <= now && now - e.second.second > kWindow; });
  if (trigger == CaptureTrigger::VoiceInputPaste || trigger == CaptureTrigger::VoiceAssistantPaste) {
    entries_[key] = {hash, now};
  }
}

// --- the capture cycle ---

bool frame_is_mostly_black(const RgbaImage& frame) {
  const std::uint64_t W = std::max<std::uint32_t>(frame.width, 1), H = std::max<std::uint32_t>(frame.height, 1);
  const std::uint64_t sx = std::max<std::uint64_t>(W / 32, 1), sy = std::max<std::uint64_t>(H / 32, 1);
  std::uint64_t samples = 0, dark = 0;
  for (std::uint64_t y = 0; y < H; y += sy) {
    for (std::uint64_t x = 0; x < W; x += sx) {
      const std::uint64_t i = (y * frame.width + x) * 4;
      if (x >= frame.width || y >= frame.height || i + 4 > frame.pixels.size()) continue;
      ++samples;
      if (frame.pixels[i] + frame.pixels[i + 1] + frame.pixels[i + 2] < 15) ++dark;
    }
  }
  return samples > 0 && static_cast<double>(dark) / static_cast<double>(samples) > 0.95;
}

std::string new_event_id(std::int64_t timestamp_ms, std::string_view hex8) {
  return fmt::format("tr_{}_{}", timestamp_ms, hex8);
}

Status write_bytes(const fs::path& path, std::string_view bytes) {
  auto fd = open_store_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) return fail(fd.error());
  return fs_util::write_all(fd->get(), bytes);
}

namespace {

CaptureOutcome skipped(CaptureTrigger trigger, SkipReason reason) { return {std::nullopt, trigger, reason}; }

void remove_quietly(const fs::path& path) { (void)remove_store_file(path); }

}  // namespace

void Observer::emit(std::string_view event, const std::string& payload) const {
  if (desktop_.shell) (void)platform::emit_json_text(*desktop_.shell, event, payload);
}

void Observer::emit_timeline_updated(const fs::path& config_dir) const {
  emit(kTimelineUpdated, config::record::to_compact(timeline::calculate_stats(config_dir, host_.now_ms())));
}

CaptureOutcome Observer::capture(const CaptureContext& context) {
  const CaptureTrigger trigger = context.trigger;
  const auto name = display_name(trigger);
  auto config_dir = host_.config_dir();
  if (!config_dir) {
    logging::warn("[TotalRecall] failed to resolve config dir: {}", config_dir.error());
    return skipped(trigger, SkipReason::ConfigDirFailed);
  }
  auto frame = desktop_.screen ? screenshot::capture_window_image(desktop_.screen, context.focus, true)
                               : Result<RgbaImage>(fail("no screen capture"));
  if (!frame) {
    logging::warn("[TotalRecall] skipped {} capture: strict window screenshot failed: {}", name, frame.error());
    return skipped(trigger, SkipReason::ScreenshotFailed);
  }
  if (frame_is_mostly_black(*frame)) {
    logging::debug("[TotalRecall] skipped {} capture: mostly black frame", name);
    return skipped(trigger, SkipReason::MostlyBlack);
  }
  const std::string key = frame_comparison_key(context.focus);
  // A Return's picture is judged against what the timeline last kept of the
  // conversation: an activity capture between the send and its delayed
  // request may have looked at the sent message and dropped it as a small
  // change, and the send must not then count as a repeat of it.
  const double threshold = context.threshold.value_or(kDefaultCompareThreshold);
  const auto comparison = trigger == CaptureTrigger::EnterSend
                              ? comparers_.compare_with_kept(key, *frame, threshold)
                              : comparers_.compare_with_threshold(key, *frame, threshold);
  const rt::TimePoint now = clock().now();
  if (context.threshold && !comparison.changed) {
    const SkipReason reason = comparison.diff_score <= std::numeric_limits<double>::epsilon()
                                  ? SkipReason::DuplicateFrame
                                  : SkipReason::LowDiff;
    logging::debug("[TotalRecall] skipped {} capture reason={} diff={:.4f}", name, skip_reason_text(reason),
                   comparison.diff_score);
    return skipped(trigger, reason);
  }
  if (trigger == CaptureTrigger::EnterSend && dedupe_.should_skip_enter_send(key, comparison.frame_hash, now)) {
    logging::debug("[TotalRecall] skipped {} capture reason={} recent_post_paste=true diff={:.4f}", name,
                   skip_reason_text(SkipReason::DuplicateFrame), comparison.diff_score);
    return skipped(trigger, SkipReason::DuplicateFrame);
  }
  // One clock reading names both the date folder and the event's time.
  const std::int64_t timestamp = host_.now_ms();
  const std::string date = timeline::local_date_string(timestamp);
  const std::string id = new_event_id(timestamp, host_.random_hex8());
  const std::string shot_rel = fmt::format("memory/.total-recall/assets/{}/{}.jpg", date, id);
  const std::string thumb_rel = fmt::format("memory/.total-recall/thumbs/{}/{}.jpg", date, id);
  auto shot = screenshot::encode_image_as_jpeg_bytes(*frame, screenshot::kRecallScreenshot);
  if (!shot) {
    logging::warn("[TotalRecall] failed to encode screenshot: {}", shot.error());
    return skipped(trigger, SkipReason::EncodeFailed);
  }
  auto thumb = screenshot::encode_image_as_jpeg_bytes(*frame, screenshot::kRecallThumbnail);
  if (!thumb) {
    logging::warn("[TotalRecall] failed to encode thumbnail: {}", thumb.error());
    return skipped(trigger, SkipReason::EncodeFailed);
  }
  // Judged again where the picture is kept: the pass read the settings
  // before the capture and its encoding, which the user may have spent
  // switching recall off or taking the application off its list.
  if (auto now_settings = host_.settings(); !now_settings || !now_settings->enabled) {
    logging::debug("[TotalRecall] skipped {} capture: recall was switched off meanwhile", name);
    return skipped(trigger, SkipReason::Disabled);
  } else if (!capture::is_target_for_enabled_app_rules(context.focus, now_settings->enabled_apps,
                                                       now_settings->custom_apps)) {
    logging::debug("[TotalRecall] skipped {} capture: the application left the watched list meanwhile", name);
    return skipped(trigger, SkipReason::NonTargetApp);
  }
  const fs::path root = total_recall_root(*config_dir);
  const fs::path shot_path = *config_dir / shot_rel, thumb_path = *config_dir / thumb_rel;
  Status stored = make_store_dir(root);
  for (const char* sub : {"assets", "thumbs"}) {
    if (stored) stored = make_store_dir(root / sub);
  }
  if (stored) stored = write_bytes(shot_path, *shot);
  if (stored) {
    if (stored = write_bytes(thumb_path, *thumb); !stored) {
      remove_quietly(shot_path);
      remove_quietly(thumb_path);
    }
  }
  if (!stored) {
    logging::warn("[TotalRecall] failed to write screenshot files: {}", stored.error());
    return skipped(trigger, SkipReason::WriteFailed);
  }
  TotalRecallEvent event;
  event.id = id;
  event.timestamp_ms = timestamp;
  event.trigger = trigger;
  event.app = context.focus.app_name;
  event.window = context.focus.window_title;
  event.conversation_key = conversation_key(context.focus);
  event.screenshot_path = shot_rel;
  event.thumb_path = thumb_rel;
  event.width = frame->width;
  event.height = frame->height;
  event.file_size = shot->size();
  event.diff_score = comparison.diff_score;
  event.frame_hash = comparison.frame_hash;
  event.capture_role = std::string(capture_role(trigger));
  event.draft_related = draft_related(trigger);
  if (auto st = timeline::append_event(*config_dir, event); !st) {
    logging::warn("[TotalRecall] failed to append timeline event: {}", st.error());
    // Nothing names the images: they go too.
    remove_quietly(shot_path);
    remove_quietly(thumb_path);
    return skipped(trigger, SkipReason::TimelineFailed);
  }
  if (auto update = episodes::record_event(*config_dir, event); !update) {
    logging::warn("[TotalRecall] failed to record episode event: {}", update.error());
  } else {
    emit(kEpisodeUpdated, episodes::update_to_json(*update));
  }
  comparers_.keep(key);
  dedupe_.record(trigger, key, comparison.frame_hash, now);
  emit(kEventAdded, event_to_json(event));
  emit_timeline_updated(*config_dir);
  logging::info("[TotalRecall] stored {} screenshot app={} window={}", name, event.app,
                event.window ? fmt::format("Some(\"{}\")", *event.window) : std::string("None"));
  segments_.notify_event_stored(event);
  return {std::move(event), trigger, SkipReason::Disabled};
}

// --- the loop ---

Observer::Observer(const ObserverHost& host, Inbox& inbox, auto_learning::Segments& segments, ObserverDesktop desktop)
    : host_(host), inbox_(inbox), segments_(segments), desktop_(std::move(desktop)), skips_(host_, clock()) {}

std::optional<config::FocusInfo> Observer::focus_now() const {
  if (desktop_.focus) {
    if (auto f = desktop_.focus->frontmost_focus()) return std::move(*f);
  }
  return host_.hotkey_focus();
}

void Observer::count(const CaptureOutcome& outcome) {
  if (!outcome.stored) skips_.record_capture_skip(outcome.trigger, outcome.reason);
}

void Observer::leave_target_scope() {
  machine_.reset();
  segments_.notify_target_scope_left(host_.now_ms());
}

void Observer::pass() {
  auto requests = inbox_.drain_capture_requests();
  auto settings = host_.settings();
  recall_off_ = settings && !settings->enabled;
  if (!settings) return;
  if (!settings->enabled) {
    for (const auto& r : requests) skips_.record_capture_skip(r.trigger, SkipReason::Disabled);
    (void)inbox_.drain_activity();
    comparers_.clear();
    machine_.reset();
    return;
  }
  const rt::TimePoint t = clock().now();
  for (std::uint8_t code : inbox_.drain_activity()) {
    if (code == 0 || code == 2 || code == 3) machine_.activity(static_cast<ActivityCode>(code), t);
  }
  for (auto& request : requests) {
    std::optional<config::FocusInfo> focus = std::move(request.focus);
    const bool paste =
        request.trigger == CaptureTrigger::VoiceInputPaste || request.trigger == CaptureTrigger::VoiceAssistantPaste;
    if (!focus && !paste) focus = focus_now();
    if (!focus) {
      skips_.record_capture_skip(request.trigger, SkipReason::FocusUnavailable);
    } else if (!capture::is_target_for_enabled_app_rules(*focus, settings->enabled_apps, settings->custom_apps)) {
      skips_.record_capture_skip(request.trigger, SkipReason::NonTargetApp);
    } else {
      count(capture({request.trigger, trigger_threshold(request.trigger), *focus}));
    }
    machine_.captured(t);
  }
  auto focus = focus_now();
  if (!focus || !capture::is_target_for_enabled_app_rules(*focus, settings->enabled_apps, settings->custom_apps)) {
    leave_target_scope();
    return;
  }
  segments_.notify_target_scope_entered();
  auto trigger = machine_.poll(t, conversation_key(*focus));
  if (!trigger) return;
  count(capture({*trigger, trigger_threshold(*trigger), *focus}));
  machine_.captured(t);
}

bool Observer::sleep_until_woken(std::stop_token token) {
  // Only an upper bound against a missed signal; a wake ends it at once.
  constexpr auto kIdleBound = std::chrono::hours(1);
  (void)wake_.wait(kIdleBound, token, clock(), [this] { return woken_.exchange(false); });
  return !token.stop_requested();
}

void Observer::run(std::stop_token token) {
  auto wake = [this] {
    woken_.store(true);
    wake_.wake_all();
  };
  rt::Subscription requests = inbox_.on_request(wake);
  rt::Subscription settings;
  bool watching = false;
  bool no_settings_signal = false;
  for (;;) {
    if (recall_off_ && !watching && !no_settings_signal) {
      // Settings are ready once recall is known to be off.
      auto watch = host_.watch_settings(wake);
      watching = watch.has_value();
      no_settings_signal = !watching;
      if (watch) settings = std::move(*watch);
      woken_.store(true);  // a change before the subscription: look once more
    }
    const bool asleep = recall_off_ && watching;
    if (!(asleep ? sleep_until_woken(token) : rt::sleep_for(kPassInterval, token, clock()))) return;
    // What the taps reported while recall was off (no pass ran to drop it)
    // caused no capture: it must not raise one now that recall may be on.
    if (asleep) (void)inbox_.drain_activity();
    pass();
  }
}

}  // namespace total_recall::observer
