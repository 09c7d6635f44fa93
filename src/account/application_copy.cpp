#include "account/application_copy.hpp"

#include <charconv>
#include <chrono>
#include <ctime>
#include <string>

#include "base/logging.hpp"
#include "config/app_config.hpp"
#include "config/store/app_state.hpp"
#include "config/store/transactions.hpp"

namespace membership_commands {

namespace {

constexpr const char* kSource = "account.application_status";

bool read_int(std::string_view text, std::size_t at, std::size_t digits, int& out) {
  if (at + digits > text.size()) return false;
  for (std::size_t i = at; i < at + digits; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  auto [p, ec] = std::from_chars(text.data() + at, text.data() + at + digits, out);
  return ec == std::errc();
}

template <class Settings>
bool apply(Settings& copy, const TotalRecallApplicationAccess& access, std::int64_t now_ms) {
  const Settings before = copy;
  std::optional<std::string> status;
  if (access.allowed) {
    status = "approved";
  } else if (!access.status.empty()) {
    status = access.status;
  }
  copy.application_status = status;
  copy.application_submitted_at = access.submittedAt ? parse_service_time_ms(*access.submittedAt) : std::nullopt;
  copy.application_reviewed_at = access.reviewedAt ? parse_service_time_ms(*access.reviewedAt) : std::nullopt;
  // An approval is only kept with a submission time (loading drops it
  // otherwise): the review time, or now, stands in for one the service did
  // not write in a form we read.
  if (status == "approved" && !copy.application_submitted_at) {
    copy.application_submitted_at = copy.application_reviewed_at.value_or(now_ms);
  }
  return !(copy == before);
}

}  // namespace

std::optional<std::int64_t> parse_service_time_ms(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.find_first_not_of("0123456789") == std::string_view::npos) {
    std::int64_t ms = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec != std::errc()) return std::nullopt;
    return ms;
  }
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!read_int(text, 0, 4, year) || text.size() < 10 || text[4] != '-' || !read_int(text, 5, 2, month) ||
      text[7] != '-' || !read_int(text, 8, 2, day)) {
    return std::nullopt;
  }
  std::size_t at = 10;
  std::int64_t fraction_ms = 0;
  std::int64_t offset_s = 0;
  if (at < text.size()) {
    if ((text[at] != 'T' && text[at] != 't' && text[at] != ' ') || !read_int(text, at + 1, 2, hour) ||
        text.size() < at + 9 || text[at + 3] != ':' || !read_int(text, at + 4, 2, minute) || text[at + 6] != ':' ||
        !read_int(text, at + 7, 2, second)) {
      return std::nullopt;
    }
    at += 9;
    if (at < text.size() && text[at] == '.') {
      std::size_t start = ++at;
      while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
      if (at == start) return std::nullopt;
      std::string digits(text.substr(start, std::min<std::size_t>(3, at - start)));
      digits.resize(3, '0');
      fraction_ms = std::stoi(digits);
    }
    if (at < text.size()) {
      if (text[at] == 'Z' || text[at] == 'z') {
        ++at;
      } else if (text[at] == '+' || text[at] == '-') {
        int oh = 0, om = 0;
        if (!read_int(text, at + 1, 2, oh) || text.size() < at + 6 || text[at + 3] != ':' ||
            !read_int(text, at + 4, 2, om)) {
          return std::nullopt;
        }
        offset_s = (text[at] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
        at += 6;
      } else {
        return std::nullopt;
      }
    }
    if (at != text.size()) return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const auto seconds = sys_days(date).time_since_epoch() + hours(hour) + minutes(minute) + std::chrono::seconds(second) -
                       std::chrono::seconds(offset_s);
  return duration_cast<milliseconds>(seconds).count() + fraction_ms;
}

void keep_application_copy(config::AppState& state, ApplicationFeature feature,
                           const TotalRecallApplicationAccess& access) {
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  bool changed = false;
  auto saved = config::update_config_transaction(state, kSource, [&](config::AppConfig& c) -> Status {
    if (feature == ApplicationFeature::Chat) {
      if (!c.chat) c.chat.emplace();
      changed = apply(*c.chat, access, now_ms);
    } else {
      if (!c.ai) return fail("no ai settings");
      if (!c.ai->memory_learning) c.ai->memory_learning = config::ai_correction::MemoryLearningSettings::defaults();
      changed = apply(*c.ai->memory_learning, access, now_ms);
    }
    // Unchanged: the transaction ends here without a write.
    if (!changed) return fail("unchanged");
    return {};
  });
  if (!saved && changed) {
    logging::warn("[Account] Could not keep the application status: {}", saved.error());
  } else if (saved) {
    logging::info("[Account] Application status kept: {}", access.allowed ? "approved" : access.status);
  }
}

}  // namespace membership_commands
