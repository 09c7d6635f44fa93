#include "chat/search_transcriptions.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/unicode_text.hpp"
#include "history/transcription_store.hpp"
#include "rt/blocking_pool.hpp"

namespace agent::tools::search_transcriptions {
namespace {

using nlohmann::json;

template <class T>
std::optional<T> parse_part(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  T value{};
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Local midnight of a calendar date; mktime settles the offset in force then.
std::optional<std::int64_t> local_midnight(std::int64_t year, unsigned month, unsigned day) {
  std::tm tm{};
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = static_cast<int>(month) - 1;
  tm.tm_mday = static_cast<int>(day);
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && !(tm.tm_year == 69 && tm.tm_mon == 11 && tm.tm_mday == 31)) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(t);
}

std::string snippet(std::string_view text) { return unicode_text::cut_bytes(text, 40, "..."); }

std::uint64_t decode_limit(const json& arguments) {
  if (!arguments.is_object()) return kDefaultLimit;
  auto it = arguments.find("limit");
  if (it == arguments.end()) return kDefaultLimit;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A value built in memory holds a non-negative integer as signed.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return kDefaultLimit;
}

std::string string_member(const json& arguments, const char* key) {
  if (!arguments.is_object()) return {};
  auto it = arguments.find(key);
  return it != arguments.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<std::int64_t> parse_date_bound(std::string_view text, bool end_of_day) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dash = text.find('-', start);
    parts.push_back(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  auto year = parse_part<std::int32_t>(parts[0]);
  auto month = parse_part<std::uint32_t>(parts[1]);
  auto day = parse_part<std::uint32_t>(parts[2]);
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1) return std::nullopt;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  unsigned days = kDays[*month - 1] + ((*month == 2 && leap(*year)) ? 1 : 0);
  if (*day > days) return std::nullopt;
  if (!end_of_day) return local_midnight(*year, *month, *day);
  // The next local midnight less one second: a day of a clock change is 23
  // or 25 hours long.
  auto next = local_midnight(*year, *month, *day + 1);
  if (!next) return std::nullopt;
  return *next - 1;
}

std::string format_local_time(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (static_cast<std::int64_t>(t) != seconds || ::localtime_r(&t, &tm) == nullptr) return std::to_string(seconds);
  char buffer[64];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M", &tm);
  if (n == 0) return std::to_string(seconds);
  return std::string(buffer, n);
}

types::ToolDefinition SearchTranscriptionsTool::definition() const {
  using types::ToolParameterSchema;
  ToolParameterSchema limit =
      ToolParameterSchema::integer(fmt::format("Max number of results (default {})", kDefaultLimit));
  limit.default_value = json(kDefaultLimit);
  ToolParameterSchema parameters = ToolParameterSchema::object(
      "",
      {{"query", ToolParameterSchema::string("Search keyword to filter transcriptions (optional, returns all if empty)")},
       {"limit", std::move(limit)},
       {"date_from", ToolParameterSchema::string("Start date filter (ISO format: YYYY-MM-DD), optional")},
       {"date_to", ToolParameterSchema::string("End date filter (ISO format: YYYY-MM-DD), optional")}},
      {});
  parameters.description.reset();
  return {std::string(name()),
          "Search the user's voice transcription history. Returns matching transcriptions with timestamps and text. "
          "Can filter by keyword, date range, or return recent transcriptions.",
          std::move(parameters)};
}

Result<types::ToolResult> SearchTranscriptionsTool::execute(json arguments, const types::ToolContext& context,
                                                            std::stop_token) const {
  std::string query = string_member(arguments, "query");
  std::uint64_t limit = decode_limit(arguments);
  std::optional<std::int64_t> from, to;
  if (arguments.is_object() && arguments.contains("date_from") && arguments["date_from"].is_string()) {
    from = parse_date_bound(arguments["date_from"].get<std::string>(), false);
  }
  if (arguments.is_object() && arguments.contains("date_to") && arguments["date_to"].is_string()) {
    to = parse_date_bound(arguments["date_to"].get<std::string>(), true);
  }
  std::shared_ptr<transcription_storage::History> history = context.app.history;
  Result<config::TranscriptionStore> store = fail(std::string(kHistoryUnavailable));
  if (history) {
    auto future =
        rt::spawn_blocking([history] { return transcription_storage::load_transcription_store_sync(*history); });
    try {
      store = future.get();
    } catch (const std::exception& e) {
      store = fail(fmt::format("Failed to join transcription load task: {}", e.what()));
    }
  }
  if (!store) return fail(fmt::format("Failed to load transcriptions: {}", store.error()));

  std::string needle = unicode_text::to_lower(query);
  std::vector<const config::TranscriptionRecord*> kept;
  for (const auto& record : store->records) {
    if (!query.empty() && unicode_text::to_lower(record.text).find(needle) == std::string::npos) continue;
    if (from && record.timestamp < *from) continue;
    if (to && record.timestamp > *to) continue;
    kept.push_back(&record);
  }
  std::stable_sort(kept.begin(), kept.end(), [](auto* a, auto* b) { return a->timestamp > b->timestamp; });
  if (kept.size() > limit) kept.resize(limit);

  types::ToolResult result;
  if (kept.empty()) {
    result.title = "Transcriptions";
    result.output = query.empty() ? "No transcriptions found."
                                  : fmt::format("No transcriptions matching '{}' found.", query);
    result.preview = "No results";
    return result;
  }
  result.title = query.empty() ? "Recent transcriptions" : fmt::format("Search: {}", query);
  result.output = fmt::format("Found {} transcription(s):\n\n", kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const auto& record = *kept[i];
    std::string app = record.focus_info ? fmt::format(" [{}]", record.focus_info->app_name) : std::string();
    result.output += fmt::format("{}. [{}]{}\n   {}\n\n", i + 1, format_local_time(record.timestamp), app, record.text);
    if (i < 3) {
      if (i > 0) result.preview += '\n';
      result.preview += "- " + snippet(record.text);
    }
  }
  result.metadata = json{{"count", kept.size()}};
  return result;
}

}  // namespace agent::tools::search_transcriptions
