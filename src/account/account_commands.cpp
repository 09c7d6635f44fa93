#include "account/account_commands.hpp"

#include <fmt/core.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "account/analytics.hpp"
#include "account/membership_commands.hpp"
#include "account/onboarding_role.hpp"
#include "config/record.hpp"
#include "config/store/app_state.hpp"

namespace account_commands {

namespace {

namespace mc = membership_commands;
namespace record = config::record;
using nlohmann::json;

// The payload of one call, read by camelCase key with the dispatch's texts.
class Payload {
 public:
  Payload(std::string_view command, std::string_view args_json) : command_(command) {
    doc_ = json::parse(args_json.empty() ? std::string_view("{}") : args_json, nullptr, false);
    if (!doc_.is_object()) doc_ = json::object();
  }

  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const {
    auto it = doc_.find(std::string(key));
    if (it == doc_.end() || it->is_null()) return std::optional<T>();
    auto read = record::from_value<T>(*it);
    if (!read) return fail(invalid(key, read.error()));
    return std::optional<T>(std::move(*read));
  }

  template <class T>
  Result<T> required(std::string_view key) const {
    auto it = doc_.find(std::string(key));
    if (it == doc_.end()) return fail(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
    auto read = record::from_value<T>(*it);
    if (!read) return fail(invalid(key, read.error()));
    return std::move(*read);
  }

  // Any JSON value; absent or null is none.
  std::optional<json> any(std::string_view key) const {
    auto it = doc_.find(std::string(key));
    if (it == doc_.end() || it->is_null()) return std::nullopt;
    return *it;
  }

  std::string_view command() const { return command_; }

 private:
  std::string invalid(std::string_view key, std::string_view inner) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, inner);
  }

  std::string_view command_;
  json doc_;
};

using Answer = Result<std::string>;

template <class T>
Answer encode(Result<T> result) {
  if (!result) return fail(result.error());
  return record::to_compact(*result);
}

Answer encode_status(const Status& status) {
  if (!status) return fail(status.error());
  return std::string("null");
}

// The two kinds of body: those that need the managed state and those that
// do not.
using StateBody = std::function<Answer(const Payload&, config::AppState&, platform::Shell*)>;
using FreeBody = std::function<Answer(const Payload&, platform::Shell*)>;

struct Row {
  std::string_view name;
  StateBody with_state;
  FreeBody without_state;
};

// A body of one text argument with the state.
template <class F>
StateBody text_with_state(std::string_view key, F body) {
  return [key, body](const Payload& p, config::AppState& state, platform::Shell* app) -> Answer {
    auto text = p.required<std::string>(key);
    if (!text) return fail(text.error());
    return encode(body(*text, state, app));
  };
}

const std::vector<Row>& rows() {
  static const std::vector<Row> kRows = {
      {"fetch_user_profile",
       [](const Payload&, config::AppState& s, platform::Shell*) { return encode(mc::fetch_user_profile(s)); },
       {}},
      {"fetch_membership",
       [](const Payload&, config::AppState& s, platform::Shell*) { return encode(mc::fetch_membership(s)); },
       {}},
      {"fetch_usage", [](const Payload&, config::AppState& s, platform::Shell*) { return encode(mc::fetch_usage(s)); },
       {}},
      {"fetch_feature_grants",
       [](const Payload&, config::AppState& s, platform::Shell*) { return encode(mc::fetch_feature_grants(s)); },
       {}},
      {"logout",
       [](const Payload&, config::AppState& s, platform::Shell*) -> Answer {
         mc::logout(s);
         return std::string("null");
       },
       {}},
      {"google_get_authorize_url", {},
       [](const Payload&, platform::Shell* app) { return encode(mc::google_get_authorize_url(app)); }},
      {"google_poll_login", {},
       [](const Payload& p, platform::Shell*) -> Answer {
         auto state = p.required<std::string>("state");
         if (!state) return fail(state.error());
         return encode(mc::google_poll_login(*state));
       }},
      {"login_with_supabase_auth_code",
       text_with_state("code",
                       [](const std::string& code, config::AppState& s, platform::Shell* app) {
                         return mc::login_with_supabase_auth_code(code, s, app);
                       }),
       {}},
      {"login_with_supabase_callback",
       [](const Payload& p, config::AppState& s, platform::Shell* app) -> Answer {
         auto url = p.required<std::string>("callbackUrl");
         if (!url) return fail(url.error());
         auto expected = p.required<std::string>("expectedState");
         if (!expected) return fail(expected.error());
         return encode(mc::login_with_supabase_callback(*url, *expected, s, app));
       },
       {}},
      {"get_current_deep_link_urls", {},
       [](const Payload&, platform::Shell* app) -> Answer {
         auto urls = mc::get_current_deep_link_urls(app);
         if (!urls) return fail(urls.error());
         return json(*urls).dump();
       }},
      {"wechat_get_authorize_url", {},
       [](const Payload&, platform::Shell*) { return encode(mc::wechat_get_authorize_url()); }},
      {"wechat_poll_login", {},
       [](const Payload& p, platform::Shell*) -> Answer {
         auto state = p.required<std::string>("state");
         if (!state) return fail(state.error());
         return encode(mc::wechat_poll_login(*state));
       }},
      {"login_with_wechat_code",
       text_with_state("code",
                       [](const std::string& code, config::AppState& s, platform::Shell* app) {
                         return mc::login_with_wechat_code(code, s, app);
                       }),
       {}},
      {"get_total_recall_application_access",
       [](const Payload&, config::AppState& s, platform::Shell*) {
         return encode(mc::fetch_total_recall_application_access_internal(s));
       },
       {}},
      {"submit_total_recall_application",
       text_with_state("contentMarkdown",
                       [](const std::string& content, config::AppState& s, platform::Shell*) {
                         return mc::submit_total_recall_application_internal(s, content);
                       }),
       {}},
      {"get_chat_application_access",
       [](const Payload&, config::AppState& s, platform::Shell*) {
         return encode(mc::fetch_chat_application_access_internal(s));
       },
       {}},
      {"submit_chat_application",
       text_with_state("contentMarkdown",
                       [](const std::string& content, config::AppState& s, platform::Shell*) {
                         return mc::submit_chat_application_internal(s, content);
                       }),
       {}},
      {"submit_onboarding_role", {},
       [](const Payload& p, platform::Shell*) -> Answer {
         auto role = p.required<std::string>("roleKey");
         if (!role) return fail(role.error());
         auto detail = p.optional<std::string>("roleDetail");
         if (!detail) return fail(detail.error());
         auto version = p.required<std::uint32_t>("onboardingFlowVersion");
         if (!version) return fail(version.error());
         auto locale = p.optional<std::string>("systemLocale");
         if (!locale) return fail(locale.error());
         return encode_status(onboarding_role::submit_onboarding_role(*role, *detail, *version, *locale));
       }},
      {"send_analytics_event", {},
       [](const Payload& p, platform::Shell* app) -> Answer {
         auto name = p.required<std::string>("eventName");
         if (!name) return fail(name.error());
         analytics::send_event(app, *name, p.any("extra"));
         return std::string("null");
       }},
  };
  return kRows;
}

}  // namespace

const std::vector<std::string_view>& command_names() {
  static const std::vector<std::string_view> kNames = [] {
    std::vector<std::string_view> names;
    for (const auto& row : rows()) names.push_back(row.name);
    return names;
  }();
  return kNames;
}

std::optional<Result<std::string>> handle(std::string_view command, std::string_view args_json, const Host& host) {
  for (const auto& row : rows()) {
    if (row.name != command) continue;
    Payload payload(command, args_json);
    if (row.without_state) return row.without_state(payload, host.app);
    if (host.state == nullptr) {
      return Result<std::string>(fail(fmt::format(
          "state not managed for field `state` on command `{}`. You must call `.manage()` before using this command",
          command)));
    }
    return row.with_state(payload, *host.state, host.app);
  }
  return std::nullopt;
}

}  // namespace account_commands
