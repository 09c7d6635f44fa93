#include "total_recall/activity_context.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/unicode_text.hpp"

namespace total_recall::activity_context {
namespace fs = std::filesystem;
namespace {

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

int candidate_rank(CaptureTrigger t) {
  switch (t) {
    case CaptureTrigger::TypingPause: return 1;
    case CaptureTrigger::EnterSend:
    case CaptureTrigger::VoiceInputPaste:
    case CaptureTrigger::VoiceAssistantPaste: return 2;
    case CaptureTrigger::VisualChange: return 3;
    case CaptureTrigger::Idle: return 4;
    default: return 0;
  }
}

std::string_view evidence_label(CaptureTrigger t) {
  switch (t) {
    case CaptureTrigger::AppSwitch:
    case CaptureTrigger::WindowFocus: return "进入或切换到该窗口";
    case CaptureTrigger::Click: return "点击后的画面，可能包含刚点开的图片、按钮或聊天内容";
    case CaptureTrigger::TypingPause: return "输入停顿时的画面，可能包含草稿";
    case CaptureTrigger::ScrollStop: return "滚动停止后的稳定画面";
    case CaptureTrigger::EnterSend: return "发送后的结果画面";
    case CaptureTrigger::VoiceInputPaste: return "语音输入粘贴后的画面";
    case CaptureTrigger::VoiceAssistantPaste: return "帮我说粘贴内容后的画面";
    case CaptureTrigger::VisualChange: return "视觉变化后的补充画面";
    case CaptureTrigger::Idle: return "空闲时的上下文画面";
    case CaptureTrigger::Manual: return "手动触发保存的画面";
  }
  return "";
}

}  // namespace

bool segment_matches_focus(const episodes::TotalRecallEpisode& segment, const config::FocusInfo& focus) {
  const std::string_view a = unicode_text::trim(focus.app_name);
  const std::string_view b = focus.app_bundle_id ? unicode_text::trim(*focus.app_bundle_id) : std::string_view();
  auto hit = [&](std::string_view text) {
    text = unicode_text::trim(text);
    return !text.empty() && (text == a || text == b);
  };
  if (hit(segment.activity_key) || hit(segment.app)) return true;
  for (const auto& e : segment.events) {
    if (hit(e.app)) return true;
    if (e.conversation_key) {
      const std::string& key = *e.conversation_key;
      if (hit(std::string_view(key).substr(0, key.find(':')))) return true;
    }
  }
  return false;
}

Result<std::optional<episodes::TotalRecallEpisode>> find_latest_segment(const fs::path& config_dir,
                                                                        std::int64_t anchor_ms,
                                                                        const std::optional<config::FocusInfo>& focus) {
  const std::int64_t start = saturating_sub(anchor_ms, kRecencyWindowMs);
  auto list = episodes::list_episodes(config_dir, 0);
  if (!list) return fail(list.error());
  for (auto& segment : *list) {
    if (segment.end_ms < start || segment.end_ms > anchor_ms) continue;
    if (focus && !segment_matches_focus(segment, *focus)) continue;
    return std::optional(std::move(segment));
  }
  return std::optional<episodes::TotalRecallEpisode>{};
}

std::vector<TotalRecallEvent> select_image_events(const fs::path& config_dir,
                                                  const episodes::TotalRecallEpisode& segment) {
  std::vector<TotalRecallEvent> taken;
  std::set<std::string> seen;
  for (auto it = segment.events.rbegin(); it != segment.events.rend(); ++it) {
    if (!timeline::image_exists(config_dir, it->screenshot_path)) continue;
    const std::string key = it->frame_hash ? fmt::format("hash:{}", *it->frame_hash) : "path:" + it->screenshot_path;
    if (seen.insert(key).second) taken.push_back(*it);
  }
  std::stable_sort(taken.begin(), taken.end(), [](const auto& x, const auto& y) {
    const int rx = candidate_rank(x.trigger), ry = candidate_rank(y.trigger);
    return rx != ry ? rx < ry : x.timestamp_ms > y.timestamp_ms;
  });
  return taken;
}

Result<std::optional<LatestSegmentPreflight>> preflight_latest_segment_context(
    const fs::path& config_dir, std::int64_t anchor_ms, const std::optional<config::FocusInfo>& focus) {
  auto segment = find_latest_segment(config_dir, anchor_ms, focus);
  if (!segment) return fail(segment.error());
  if (!*segment) return std::optional<LatestSegmentPreflight>{};
  const auto candidates = select_image_events(config_dir, **segment);
  if (candidates.empty()) return std::optional<LatestSegmentPreflight>{};
  return std::optional(LatestSegmentPreflight{(*segment)->id, (*segment)->events.size(), candidates.size()});
}

Result<std::optional<LatestSegmentContext>> load_latest_segment_context(const fs::path& config_dir,
                                                                        std::int64_t anchor_ms,
                                                                        const std::optional<config::FocusInfo>& focus,
                                                                        std::optional<std::size_t> page_size,
                                                                        std::optional<std::size_t> cursor) {
  auto found = find_latest_segment(config_dir, anchor_ms, focus);
  if (!found) return fail(found.error());
  if (!*found) return std::optional<LatestSegmentContext>{};
  const auto& segment = **found;
  const std::size_t size = std::clamp<std::size_t>(page_size.value_or(kDefaultPageSize), 1, kMaxPageSize);
  auto candidates = select_image_events(config_dir, segment);
  const std::size_t from = cursor.value_or(0);
  LatestSegmentContext ctx;
  ctx.status = "no_images";
  ctx.segment_id = segment.id;
  ctx.start_ms = segment.start_ms;
  ctx.end_ms = segment.end_ms;
  ctx.app = segment.app;
  ctx.event_count = segment.events.size();
  if (from >= candidates.size()) return std::optional(std::move(ctx));
  const std::size_t count = std::min(size, candidates.size() - from);
  std::vector<TotalRecallEvent> page(candidates.begin() + static_cast<std::ptrdiff_t>(from),
                                     candidates.begin() + static_cast<std::ptrdiff_t>(from + count));
  const std::size_t next = from + count;
  ctx.has_more = next < candidates.size();
  if (ctx.has_more) ctx.next_cursor = next;
  std::stable_sort(page.begin(), page.end(),
                   [](const auto& x, const auto& y) { return x.timestamp_ms < y.timestamp_ms; });
  for (const auto& e : page) {
    auto bytes = timeline::read_image(config_dir, e.screenshot_path);
    if (!bytes) continue;
    LatestSegmentImage img;
    img.image_index = ctx.images.size() + 1;
    img.event_id = e.id;
    img.timestamp_ms = e.timestamp_ms;
    img.seconds_before_trigger = saturating_sub(anchor_ms, e.timestamp_ms) / 1000;
    img.trigger = std::string(display_name(e.trigger));
    img.capture_role = e.capture_role;
    img.window = e.window;
    img.conversation_key = e.conversation_key;
    img.screenshot_path = e.screenshot_path;
    img.description = fmt::format("{}；time_ms={}；role={}", evidence_label(e.trigger), e.timestamp_ms, e.capture_role);
    img.image_base64 = digest::base64(*bytes);
    ctx.images.push_back(std::move(img));
  }
  if (!ctx.images.empty()) ctx.status = "loaded";
  return std::optional(std::move(ctx));
}

std::string LatestSegmentContext::serialize(bool pretty) const {
  nlohmann::ordered_json images_json = nlohmann::ordered_json::array();
  for (const auto& i : images) {
    nlohmann::ordered_json j;
    j["image_index"] = i.image_index;
    j["event_id"] = i.event_id;
    j["timestamp_ms"] = i.timestamp_ms;
    j["seconds_before_trigger"] = i.seconds_before_trigger;
    j["trigger"] = i.trigger;
    j["capture_role"] = i.capture_role;
    j["window"] = i.window ? nlohmann::ordered_json(*i.window) : nlohmann::ordered_json(nullptr);
    j["conversation_key"] =
        i.conversation_key ? nlohmann::ordered_json(*i.conversation_key) : nlohmann::ordered_json(nullptr);
    j["screenshot_path"] = i.screenshot_path;
    j["description"] = i.description;
    images_json.push_back(std::move(j));
  }
  nlohmann::ordered_json j;
  j["status"] = status;
  j["segment_id"] = segment_id;
  j["start_ms"] = start_ms;
  j["end_ms"] = end_ms;
  j["app"] = app;
  j["event_count"] = event_count;
  j["images_returned"] = images.size();
  j["has_more"] = has_more;
  j["next_cursor"] = next_cursor ? nlohmann::ordered_json(*next_cursor) : nlohmann::ordered_json(nullptr);
  j["images"] = std::move(images_json);
  return pretty ? j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
                : j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace total_recall::activity_context
