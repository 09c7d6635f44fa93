#include "agent/tools/total_recall_context.hpp"

namespace agent::tools::total_recall_context {

namespace record = config::record;

const record::Record<TotalRecallContextArgs>& describe(record::Tag<TotalRecallContextArgs>) {
  using S = TotalRecallContextArgs;
  return record::described<S>("TotalRecallContextArgs", [](auto& r) {
    r.field("mode", &S::mode);
    r.field("date", &S::date).or_default();
    r.field("app", &S::app).or_default();
    r.field("query", &S::query).or_default();
    r.field("limit", &S::limit).or_default();
    r.field("episode_id", &S::episode_id).or_default();
    r.field("include_summary", &S::include_summary).or_default();
    r.field("include_events", &S::include_events).or_default();
    r.field("max_events", &S::max_events).or_default();
    r.field("include_images", &S::include_images).or_default();
    r.field("max_images", &S::max_images).or_default();
  });
}

const record::Record<LoadArgs>& describe(record::Tag<LoadArgs>) {
  using S = LoadArgs;
  return record::described<S>("LoadArgs", [](auto& r) {
    r.field("reason", &S::reason).or_default();
    r.field("max_images", &S::max_images).or_default();
    r.field("cursor", &S::cursor).or_default();
  });
}

}  // namespace agent::tools::total_recall_context

// ---------------------------------------------------------------------------
// The tools

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "agent/read_policy.hpp"
#include "base/digest.hpp"
#include "base/unicode_text.hpp"
#include "agent/tools/file_tool_support.hpp"
#include "agent/tools/tool_schema.hpp"
#include "total_recall/capture_trigger.hpp"
#include "total_recall/episodes.hpp"
#include "total_recall/timeline.hpp"

namespace agent::tools::total_recall_context {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using total_recall::TotalRecallEvent;
using total_recall::episodes::TotalRecallEpisode;

constexpr std::string_view kSearchTitle = "\u5168\u9762\u56de\u5fc6\u641c\u7d22";
constexpr std::string_view kContextTitle = "\u5168\u9762\u56de\u5fc6\u4e0a\u4e0b\u6587";
constexpr std::size_t kExcerptChars = 360;
// What is read of a stored summary and of a stored screenshot.
constexpr std::uint64_t kMaxSummaryBytes = 4u << 20;
constexpr std::uint64_t kMaxImageBytes = 32u << 20;

std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t(unicode_text::trim(*text));
  if (t.empty()) return std::nullopt;
  return t;
}

std::uint64_t clamp(std::optional<std::uint64_t> value, std::uint64_t fallback, std::uint64_t max) {
  return std::clamp<std::uint64_t>(value.value_or(fallback), 1, max);
}

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

json episode_object(const TotalRecallEpisode& e) {
  return {{"episode_id", e.id},      {"app", e.app},         {"activity_key", e.activity_key},
          {"status", e.status},      {"start_ms", e.start_ms}, {"end_ms", e.end_ms},
          {"event_count", e.event_ids.size()}, {"run_id", optional_text(e.run_id)},
          {"summary_uri", optional_text(e.summary_uri)}};
}

json event_object(const TotalRecallEvent& event) {
  return {{"event_id", event.id},
          {"timestamp_ms", event.timestamp_ms},
          {"trigger", std::string(total_recall::display_name(event.trigger))},
          {"app", event.app},
          {"window", optional_text(event.window)},
          {"conversation_key", optional_text(event.conversation_key)},
          {"capture_role", event.capture_role},
          {"draft_related", event.draft_related},
          {"screenshot_path", event.screenshot_path},
          {"thumb_path", event.thumb_path}};
}

bool query_matches(const TotalRecallEpisode& e, const std::optional<std::string>& summary, std::string_view q) {
  if (contains_ignore_ascii_case(e.id, q) || contains_ignore_ascii_case(e.app, q) ||
      contains_ignore_ascii_case(e.activity_key, q)) {
    return true;
  }
  if (summary && contains_ignore_ascii_case(*summary, q)) return true;
  for (const auto& event : e.events) {
    if (contains_ignore_ascii_case(event.id, q) || contains_ignore_ascii_case(event.app, q)) return true;
    if (event.window && contains_ignore_ascii_case(*event.window, q)) return true;
    if (event.conversation_key && contains_ignore_ascii_case(*event.conversation_key, q)) return true;
  }
  return false;
}

using Places = std::shared_ptr<const read_policy::Protected>;

Result<types::ToolResult> search(const TotalRecallContextArgs& args, const fs::path& config_dir, const Places& places) {
  std::uint64_t limit = clamp(args.limit, 20, 50);
  auto date = trimmed(args.date);
  auto app = trimmed(args.app);
  auto query = trimmed(args.query);
  auto listed = total_recall::episodes::list_episodes(config_dir, 0);
  if (!listed) return std::unexpected(listed.error());
  json entries = json::array();
  for (const auto& e : *listed) {
    if (date && total_recall::episodes::local_date_string(e.start_ms) != *date &&
        total_recall::episodes::local_date_string(e.end_ms) != *date) {
      continue;
    }
    if (app && !contains_ignore_ascii_case(e.app, *app) && !contains_ignore_ascii_case(e.activity_key, *app)) continue;
    auto summary = read_episode_summary(config_dir, e.summary_uri, places);
    if (!summary) return std::unexpected(summary.error());
    if (query && !query_matches(e, *summary, *query)) continue;
    json entry = episode_object(e);
    if (!*summary) {
      entry["summary_excerpt"] = nullptr;
    } else if (unicode_text::count_chars(**summary) <= kExcerptChars) {
      entry["summary_excerpt"] = **summary;
    } else {
      entry["summary_excerpt"] = file_tool::first_chars(**summary, kExcerptChars) + "\u2026";
    }
    entries.push_back(std::move(entry));
    if (entries.size() >= limit) break;
  }
  json value = {{"status", "ok"},
                {"mode", "search"},
                {"filters", {{"date", optional_text(date)}, {"app", optional_text(app)}, {"query", optional_text(query)}}},
                {"count", entries.size()},
                {"episodes", std::move(entries)}};
  return json_tool_result(std::string(kSearchTitle), value);
}

Result<types::ToolResult> read_episode_context(const TotalRecallContextArgs& args, const fs::path& config_dir,
                                               const Places& places) {
  auto id = trimmed(args.episode_id);
  if (!id) return fail("episode_id is required when mode=read");
  auto found = total_recall::episodes::get_episode(config_dir, *id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return fail(fmt::format("Total Recall episode not found: {}", *id));
  const TotalRecallEpisode& episode = **found;
  std::uint64_t max_events = clamp(args.max_events, 30, 100);
  std::uint64_t max_images = clamp(args.max_images, 4, 8);
  std::optional<std::string> summary;
  if (args.include_summary.value_or(true)) {
    auto read = read_episode_summary(config_dir, episode.summary_uri, places);
    if (!read) return std::unexpected(read.error());
    summary = std::move(*read);
  }
  std::size_t considered = std::min<std::size_t>(episode.events.size(), max_events);
  bool include_events = args.include_events.value_or(true);
  json events = json::array();
  if (include_events) {
    for (std::size_t i = 0; i < considered; ++i) events.push_back(event_object(episode.events[i]));
  }
  json evidence = json::array();
  json images = json::array();
  json paths = json::array();
  if (args.include_images.value_or(false)) {
    for (std::size_t i = 0; i < considered && images.size() < max_images; ++i) {
      const auto& event = episode.events[i];
      // Under the read policy: a picture of the store is handed to the model.
      auto file = total_recall::timeline::resolve_total_recall_path(config_dir, event.screenshot_path);
      if (!file) continue;
      auto bytes = read_policy::read(*file, config_dir, {.max_size = kMaxImageBytes, .places = places});
      if (!bytes) continue;
      evidence.push_back({{"image_index", images.size() + 1},
                          {"event_id", event.id},
                          {"timestamp_ms", event.timestamp_ms},
                          {"trigger", std::string(total_recall::display_name(event.trigger))},
                          {"screenshot_path", event.screenshot_path}});
      paths.push_back(event.screenshot_path);
      images.push_back({{"image_base64", digest::base64(bytes->bytes)},
                        {"mime", "image/jpeg"},
                        {"screenshot_path", event.screenshot_path},
                        {"description", fmt::format("Total Recall screenshot for event {}", event.id)}});
    }
  }
  std::size_t attached = images.size();
  json value = {{"status", "loaded"},
                {"mode", "read"},
                {"episode", episode_object(episode)},
                {"summary", optional_text(summary)},
                {"events", std::move(events)},
                {"events_truncated", include_events && episode.events.size() > max_events},
                {"image_evidence", std::move(evidence)},
                {"images_returned", attached}};
  types::ToolResult result;
  result.title = std::string(kContextTitle);
  try {
    result.output = value.dump(2, ' ', false, json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return fail(fmt::format("Failed to serialize Total Recall context: {}", e.what()));
  }
  result.preview = fmt::format("{} events, {} images", episode.events.size(), attached);
  if (attached > 0) {
    result.metadata = json{{"images", std::move(images)}, {"screenshot_paths", std::move(paths)}, {"episode_id", *id}};
  }
  return result;
}

}  // namespace

Result<std::optional<std::string>> read_episode_summary(const fs::path& config_dir,
                                                        const std::optional<std::string>& summary_uri,
                                                        std::shared_ptr<const read_policy::Protected> places) {
  constexpr std::string_view kPrefix = "recall://summary/";
  if (!summary_uri || !summary_uri->starts_with(kPrefix)) return std::optional<std::string>();
  std::string id = summary_uri->substr(kPrefix.size());
  if (id.size() > 2 && id.ends_with(".md")) id.resize(id.size() - 3);
  if (id.empty() || id.find_first_of("/\\") != std::string::npos || id.find("..") != std::string::npos) {
    return std::optional<std::string>();
  }
  fs::path file = config_dir / "memory" / ".total-recall" / "agent" / "summaries" / (id + ".md");
  auto read = read_policy::read(file, config_dir, {.max_size = kMaxSummaryBytes, .places = std::move(places)});
  if (!read) {
    const auto& why = read.error();
    if (why.open_error && why.open_error->kind == fs_safe::SafeOpenError::Kind::NotFound) {
      return std::optional<std::string>();
    }
    if (!why.open_error) return fail(why.refusal);
    return fail("Failed to read summary: not a readable file");
  }
  const std::string& text = read->bytes;
  if (!unicode_text::is_valid_utf8(text)) return fail("Failed to read summary: stream did not contain valid UTF-8");
  std::string_view body = text;
  if (body.starts_with("---")) {
    std::size_t close = body.find("\n---", 3);
    if (close != std::string_view::npos) body = body.substr(close + 4);
  }
  return std::optional<std::string>(std::string(unicode_text::trim(body)));
}

bool contains_ignore_ascii_case(std::string_view haystack, std::string_view needle) {
  return unicode_text::ascii_lower(haystack).find(unicode_text::ascii_lower(needle)) != std::string::npos;
}

types::ToolResult json_tool_result(std::string title, const json& value) {
  types::ToolResult result;
  result.title = std::move(title);
  try {
    result.output = value.dump(2);
  } catch (const std::exception&) {
    result.output = types::compact_json(value);
  }
  auto status = value.is_object() ? value.find("status") : value.end();
  result.preview = value.is_object() && status != value.end() && status->is_string() ? status->get<std::string>()
                                                                                     : std::string("result");
  return result;
}

json image_values(const std::vector<total_recall::activity_context::LatestSegmentImage>& images) {
  json out = json::array();
  for (const auto& image : images) {
    out.push_back({{"image_base64", image.image_base64},
                   {"mime", "image/jpeg"},
                   {"screenshot_path", image.screenshot_path},
                   {"description", image.description}});
  }
  return out;
}

types::ToolDefinition TotalRecallContextTool::definition() const {
  using types::ToolParameterSchema;
  auto integer = [](const char* description, std::uint64_t fallback) {
    ToolParameterSchema s = ToolParameterSchema::integer(description);
    s.default_value = json(fallback);
    return s;
  };
  auto boolean = [](const char* description) {
    ToolParameterSchema s = ToolParameterSchema::string(description);
    s.type = "boolean";
    return s;
  };
  return {std::string(name()),
          "read-only Total Recall context tool for the chat Agent. Use search to find episodes by date/app/query, then "
          "read to load summary, event evidence, and optional screenshots. It does not write memory or run Total "
          "Recall learning.",
          tool_schema::object(
              {{"mode", ToolParameterSchema::string_enum(
                            "search finds relevant Total Recall episodes; read loads one episode's evidence.",
                            {"search", "read"})},
               {"date", ToolParameterSchema::string("Local date filter for search, formatted YYYY-MM-DD.")},
               {"app", ToolParameterSchema::string("Optional app filter for search, such as Codex or WeChat.")},
               {"query", ToolParameterSchema::string("Optional keyword search across episode metadata and summaries.")},
               {"limit", integer("Maximum search results. Default 20, hard cap 50.", 20)},
               {"episode_id", ToolParameterSchema::string("Episode id to load when mode=read.")},
               {"include_summary", boolean("Include the episode summary when mode=read. Default true.")},
               {"include_events", boolean("Include event metadata when mode=read. Default true.")},
               {"max_events", integer("Maximum event metadata entries for read. Default 30, hard cap 100.", 30)},
               {"include_images",
                boolean("Attach key screenshots as model-visible images when mode=read. Default false.")},
               {"max_images", integer("Maximum screenshots to attach for read. Default 4, hard cap 8.", 4)}},
              {"mode"})};
}

Result<types::ToolResult> TotalRecallContextTool::execute(json arguments, const types::ToolContext& context,
                                                          std::stop_token) const {
  auto args = decode_args<TotalRecallContextArgs>(arguments);
  if (!args) return std::unexpected(args.error());
  std::string mode(unicode_text::trim(args->mode));
  // The run's places, for every summary and picture the call reads.
  auto places = read_policy::places(context.app.read_places.get(), context.data_dir);
  if (mode == "read") return read_episode_context(*args, context.data_dir, places);
  if (mode == "search") return search(*args, context.data_dir, places);
  return fail(fmt::format("Unsupported total_recall_context mode: {}", mode));
}

types::ToolDefinition LoadLatestTotalRecallSegmentContextTool::definition() const {
  using types::ToolParameterSchema;
  ToolParameterSchema max_images = ToolParameterSchema::integer(
      "Maximum images to load from the latest relevant Total Recall segment. Default 6, hard cap 12.");
  max_images.default_value = json(6);
  return {std::string(name()),
          "Load the latest relevant Total Recall activity segment as short-term visual context. Use only when the "
          "current screenshot/user instruction is not enough to understand visual references like just now/above/"
          "previously seen images or chat content. The tool never searches older failed segments and never crosses "
          "segment boundaries.",
          tool_schema::object(
              {{"reason", ToolParameterSchema::string(
                              "Why the current screenshot is insufficient and what recent visual context is needed.")},
               {"max_images", std::move(max_images)},
               {"cursor", ToolParameterSchema::integer("Pagination cursor returned by a previous call. Omit on first "
                                                       "call.")}},
              {"reason"})};
}

Result<types::ToolResult> LoadLatestTotalRecallSegmentContextTool::execute(json arguments,
                                                                           const types::ToolContext& context,
                                                                           std::stop_token) const {
  auto args = decode_args<LoadArgs>(arguments);
  if (!args) return std::unexpected(args.error());
  if (!context.activity_context_target) {
    return json_tool_result(std::string(kContextTitle),
                            {{"reason", "no_available_segment_at_session_start"}, {"status", "unavailable"}});
  }
  const auto& target = *context.activity_context_target;
  std::optional<config::FocusInfo> focus = target.focus;
  auto loaded = total_recall::activity_context::load_latest_segment_context(
      context.data_dir, target.requested_at_ms, focus,
      args->max_images ? std::optional<std::size_t>(*args->max_images) : std::nullopt,
      args->cursor ? std::optional<std::size_t>(*args->cursor) : std::nullopt);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) {
    return json_tool_result(std::string(kContextTitle),
                            {{"reason", optional_text(args->reason)}, {"status", "no_recent_segment"}});
  }
  const auto& segment = **loaded;
  types::ToolResult result;
  result.title = std::string(kContextTitle);
  try {
    result.output = segment.serialize(true);
  } catch (const std::exception& e) {
    return fail(fmt::format("Failed to serialize Total Recall context: {}", e.what()));
  }
  result.preview = fmt::format("{} images from {}", segment.images.size(), segment.segment_id);
  json paths = json::array();
  for (const auto& image : segment.images) paths.push_back(image.screenshot_path);
  result.metadata =
      json{{"images", image_values(segment.images)}, {"screenshot_paths", std::move(paths)}, {"segment_id", segment.segment_id}};
  return result;
}

}  // namespace agent::tools::total_recall_context
