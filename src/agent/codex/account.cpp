#include "agent/codex/account.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/edition.hpp"
#include "config/llm_catalog.hpp"
#include "net/deadline.hpp"

namespace agent::codex_runtime {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::optional<std::string> str(const json& v, const char* key) {
  if (!v.is_object() || !v.contains(key) || !v[key].is_string()) return std::nullopt;
  return v[key].get<std::string>();
}

ordered_json opt(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(); }

}  // namespace

SignIns::Entry::Entry(SignIns& list) : list_(list) {
  rt::MutexLock lock(list_.mutex_);
  list_.open_.insert(&cancel_);
}

SignIns::Entry::~Entry() {
  rt::MutexLock lock(list_.mutex_);
  list_.open_.erase(&cancel_);
}

int SignIns::cancel_all() {
  rt::MutexLock lock(mutex_);
  for (auto* cancel : open_) cancel->request_stop();
  return static_cast<int>(open_.size());
}

ordered_json LocalCodexAccountStatus::to_json() const {
  ordered_json j;
  j["available"] = available;
  j["signed_in"] = signed_in;
  j["requires_openai_auth"] = requires_openai_auth;
  j["account_type"] = opt(account_type);
  j["email"] = opt(email);
  j["plan_type"] = opt(plan_type);
  j["message"] = message;
  return j;
}

ordered_json LocalCodexLoginStarted::to_json() const {
  ordered_json j;
  j["auth_mode"] = auth_mode;
  j["login_type"] = login_type;
  j["login_id"] = opt(login_id);
  j["auth_url"] = opt(auth_url);
  j["verification_url"] = opt(verification_url);
  j["user_code"] = opt(user_code);
  return j;
}

LocalCodexAccountStatus parse_account_status(const json& result) {
  LocalCodexAccountStatus s;
  s.requires_openai_auth = result.is_object() && result.contains("requiresOpenaiAuth") &&
                           result["requiresOpenaiAuth"].is_boolean() && result["requiresOpenaiAuth"].get<bool>();
  if (result.is_object() && result.contains("account") && !result["account"].is_null()) {
    const json& a = result["account"];
    s.signed_in = true;
    s.account_type = str(a, "type");
    s.email = str(a, "email");
    s.plan_type = str(a, "planType");
    s.message = s.email ? fmt::format(fmt::runtime(edition::text("已登录 Codex：{} · {}", "Signed in to Codex: {} · {}")),
                                      *s.email, s.plan_type.value_or("unknown"))
                        : std::string(edition::text("Codex 已登录", "Signed in to Codex"));
  } else {
    s.message = std::string(s.requires_openai_auth ? edition::text("Codex 需要授权登录", "Codex needs you to sign in")
                                                   : edition::text("Codex 未登录", "Not signed in to Codex"));
  }
  return s;
}

Result<LocalCodexLoginStarted> parse_login_started(std::string_view auth_mode, const json& result) {
  auto type = str(result, "type");
  if (!type) return fail(std::string(edition::text("Codex 登录响应缺少 type", "The Codex sign-in reply has no type")));
  LocalCodexLoginStarted s;
  s.auth_mode = config::llm_catalog::normalize_local_codex_auth_mode(auth_mode);
  s.login_type = *type;
  s.login_id = str(result, "loginId");
  s.auth_url = str(result, "authUrl");
  s.verification_url = str(result, "verificationUrl");
  s.user_code = str(result, "userCode");
  return s;
}

Result<json> with_codex_client(const CodexUse& use, const std::function<Result<json>(CodexAppServerClient&)>& body) {
  DiscoveryEnv discovery = use.discovery;
  discovery.cancel = use.spawn.cancel;
  auto found = find_codex_command(discovery);
  if (use.spawn.cancel.stop_requested()) return fail(std::string(kCancelledText));
  if (!found) return fail(found.error());
  auto client = CodexAppServerClient::spawn(found->command.string(), use.spawn);
  if (!client) return fail(client.error());
  Result<json> out = fail("");
  if (auto init = (*client)->initialize(); !init) {
    out = fail(init.error());
  } else {
    out = body(**client);
  }
  (*client)->close();
  return out;
}

Result<std::string> read_local_codex_account(const CodexUse& use) {
  auto r = with_codex_client(use, [](CodexAppServerClient& c) {
    return c.request("account/read", json{{"refreshToken", false}}, kRequestTimeout);
  });
  if (!r) return fail(r.error());
  return parse_account_status(*r).to_json().dump();
}

Result<std::string> read_local_codex_rate_limits(const CodexUse& use) {
  auto r = with_codex_client(use, [](CodexAppServerClient& c) {
    return c.request("account/rateLimits/read", json::object(), kRequestTimeout);
  });
  if (!r) return fail(r.error());
  // The agent's value is written as it came, not read again.
  return fmt::format(R"({{"available":true,"rate_limits":{},"message":{}}})", r->dump(),
                     json(edition::text("Codex 配额状态已刷新", "The Codex rate limits were read")).dump());
}

Result<std::string> logout_local_codex(const CodexUse& use) {
  auto r = with_codex_client(use, [](CodexAppServerClient& c) -> Result<json> {
    if (auto out = c.request("account/logout", json::object(), kRequestTimeout); !out) return fail(out.error());
    return c.request("account/read", json{{"refreshToken", false}}, kRequestTimeout);
  });
  if (!r) return fail(r.error());
  return parse_account_status(*r).to_json().dump();
}

Result<std::string> login_local_codex(const CodexUse& use, SignIns& sign_ins,
                                      const std::function<void(const ordered_json&)>& announce) {
  SignIns::Entry slot(sign_ins);
  // The caller's own cancel, when it has one, reaches the sign-in too.
  std::stop_callback follow(use.spawn.cancel, [&slot] { slot.cancel(); });
  CodexUse own = use;
  own.spawn.cancel = slot.token();
  ordered_json result;
  auto r = with_codex_client(own, [&](CodexAppServerClient& c) -> Result<json> {
    auto started = c.request("account/login/start", json{{"type", "chatgptDeviceCode"}}, kRequestTimeout);
    if (!started) return fail(started.error());
    auto record = parse_login_started(use.spawn.auth_mode, *started);
    if (!record) return fail(record.error());
    if (announce) announce(record->to_json());
    // The device code expires; an abandoned sign-in must not keep its child.
    net::DeadlineWatch expiry(c.clock(), c.clock().now() + use.login_limit,
                              [&c] { c.interrupt(std::string(kLoginExpiredText)); });
    json params;
    while (true) {
      auto m = c.next_message_refusing_requests(kTurnSilenceTimeout);
      if (!m) return fail(m.error());
      if (!m->is_object() || str(*m, "method") != std::string("account/login/completed")) continue;
      params = m->contains("params") ? std::move((*m)["params"]) : json();
      if (record->login_id && str(params, "loginId") != record->login_id) continue;
      break;
    }
    const bool success = params.is_object() && params.contains("success") && params["success"].is_boolean() &&
                         params["success"].get<bool>();
    result["success"] = success;
    result["login_id"] = opt(str(params, "loginId"));
    result["error"] = opt(str(params, "error"));
    result["account"] = nullptr;
    if (success) {
      auto account = c.request("account/read", json{{"refreshToken", true}}, kRequestTimeout);
      if (!account) return fail(account.error());
      result["account"] = parse_account_status(*account).to_json();
    }
    return json();
  });
  if (slot.cancelled()) return fail(std::string(kLoginCancelledText));
  if (!r) return fail(r.error());
  return result.dump();
}

}  // namespace agent::codex_runtime
