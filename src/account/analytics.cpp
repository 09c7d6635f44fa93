#include "account/analytics.hpp"

#include <fmt/core.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "account/account_settings.hpp"
#include "base/digest.hpp"
#include "base/fs_util.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "net/http_client.hpp"
#include "net/http_errors.hpp"
#include "platform/shell.hpp"
#include "rt/task.hpp"
#include "shell/app_state.hpp"

namespace analytics {

namespace {

using namespace std::chrono_literals;

constexpr auto kSendTimeout = 10s;
constexpr std::string_view kFallbackCpuBrand = "Intel";
constexpr std::string_view kUnknownLocale = "unknown";

#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#elif defined(__i386__)
constexpr std::string_view kArch = "x86";
#elif defined(__arm__)
constexpr std::string_view kArch = "arm";
#else
constexpr std::string_view kArch = "unknown";
#endif

void emit(platform::Shell* app, std::string_view event, nlohmann::json payload) {
  if (app != nullptr) (void)app->emit(event, payload);
}

void report_failure(platform::Shell* app, std::string_view event_name, std::string_view error) {
  logging::debug("Failed to send analytics event '{}': {}", event_name, error);
  emit(app, kFailedEvent, nlohmann::json{{"event_name", event_name}, {"error", error}});
}

std::int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string rfc3339_utc_millis(std::int64_t unix_millis) {
  std::int64_t seconds = unix_millis / 1000;
  std::int64_t millis = unix_millis % 1000;
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
}

std::string cpu_brand_from_cpuinfo(std::string_view cpuinfo) {
  // x86 names the brand "model name"; ARM and MIPS kernels use the others.
  for (std::string_view key : {"model name", "Hardware", "cpu model"}) {
    std::string_view rest = cpuinfo;
    while (!rest.empty()) {
      std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || unicode_text::trim(line.substr(0, colon)) != key) continue;
      std::string value(unicode_text::trim(line.substr(colon + 1)));
      if (!value.empty()) return unicode_text::sanitize_utf8(value);
    }
  }
  return {};
}

std::string get_cpu_brand() {
  auto text = fs_util::read_file("/proc/cpuinfo");
  std::string brand = text ? cpu_brand_from_cpuinfo(*text) : std::string();
  return brand.empty() ? std::string(kFallbackCpuBrand) : brand;
}

std::string locale_from_environment(const char* lc_all, const char* lc_messages, const char* lang) {
  std::string_view chosen;
  for (const char* v : {lc_all, lc_messages, lang}) {
    if (v != nullptr && *v != '\0') {
      chosen = v;
      break;
    }
  }
  chosen = chosen.substr(0, chosen.find_first_of(".@"));
  chosen = unicode_text::trim(chosen);
  if (chosen.empty() || chosen == "C" || chosen == "POSIX") return std::string(kUnknownLocale);
  std::string out = unicode_text::sanitize_utf8(chosen);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

std::string get_system_locale() {
  return locale_from_environment(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"));
}

std::string generate_signature(const account_settings::Account& account, std::string_view timestamp,
                               std::string_view body) {
  std::string message = std::string(timestamp) + std::string(body);
  return digest::hmac_sha256_hex(account.current()->analytics_signing_key, message).value_or("");
}

void send_event(const account_settings::Account& account, platform::Shell* app, std::string_view event_name,
                std::optional<nlohmann::json> extra) {
  auto user_id = app_state::get_or_create_user_id();
  if (!user_id) {
    logging::debug("Skip analytics event '{}' due to missing user_id", event_name);
    emit(app, kFailedEvent, nlohmann::json{{"event_name", event_name}, {"error", kMissingUserId}});
    return;
  }
  auto task = [account, app, name = std::string(event_name), id = std::move(*user_id),
               extra = std::move(extra)](std::stop_token) mutable {
    send_event_internal(net::process_network(), account, app, std::move(name), std::move(id), PLINVA_VERSION,
                        std::move(extra));
  };
  // It reports to the windows: the program's end waits for it.
  platform::spawn_beside(app, "analytics", std::move(task));
}

void send_event_internal(const net::Network& network, const account_settings::Account& account, platform::Shell* app,
                         std::string event_name, std::string user_id, std::string app_version,
                         std::optional<nlohmann::json> extra) {
  logging::debug("Sending analytics event: {}", event_name);
  nlohmann::ordered_json body = {
      {"user_id", user_id},
      {"event_name", event_name},
      {"event_at", rfc3339_utc_millis(now_millis())},
      {"os", kOsName},
      {"arch", kArch},
      {"app_version", app_version},
      {"cpu_brand", get_cpu_brand()},
      {"is_new_user", app_state::is_new_user()},
  };
  body["system_locale"] = get_system_locale();
  if (extra) body["extra"] = std::move(*extra);
  std::string timestamp = std::to_string(now_millis());
  std::string text = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string signature = generate_signature(account, timestamp, text);

  // Its own client on the desktop's proxy settings, not the user's proxy mode.
  auto client = network.build_client(net::ClientRole::System, net::ProxyMode::system());
  if (!client) {
    report_failure(app, event_name, client.error());
    return;
  }
  net::HttpRequest request;
  request.method = "POST";
  request.url = account.current()->analytics_base_url + std::string(kEventsPath);
  request.headers = {{"Content-Type", "application/json"}, {"x-signature", signature}, {"x-timestamp", timestamp}};
  request.body = std::move(text);
  request.timeout = kSendTimeout;
  auto response = client->send(request);
  if (!response) {
    report_failure(app, event_name, response.error().message);
    return;
  }
  if (response->status < 200 || response->status >= 300) {
    std::string status = net::status_line(response->status);
    logging::debug("Analytics server returned error: {} - {}", status, response->body);
    report_failure(app, event_name, fmt::format("Server error: {} - {}", status, response->body));
    return;
  }
  logging::debug("Analytics event sent successfully: {} (status: {})", event_name,
                 net::status_line(response->status));
  logging::debug("Analytics event '{}' sent successfully", event_name);
  emit(app, kSuccessEvent, nlohmann::json{{"event_name", event_name}});
}

}  // namespace analytics
